#pragma once
// An incremental decoder of server-sent events (the text/event-stream format): bytes go in as they
// arrive, split anywhere, and each complete event comes out. Lines end in "\n", "\r\n" or "\r";
// "event:" names the event, "data:" lines are joined with "\n", lines starting with ":" are
// comments, "id:" and "retry:" are read and dropped. An event without data is not dispatched, and
// an event still open when the stream ends is dropped, as a browser does.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::sse {

// Tag of the failure of an event (or a line) longer than the decoder's bound.
inline constexpr std::string_view kErrEventTooLarge = "sse: event too large";

struct Event {
  std::string type;  // "message" when the event names none
  std::string data;
};

class Decoder {
 public:
  // Receives each complete event; a failure it returns ends decoding and is returned by Feed.
  using Sink = std::function<Status(const Event&)>;

  // `max_event_bytes` bounds one event: its name, data and the line being read. A stream that
  // never finishes an event fails once it passes the bound, without holding more.
  explicit Decoder(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

  // Decodes the next bytes of the stream. After a failure the decoder stays failed.
  Status Feed(std::string_view bytes, const Sink& sink);

  // Whether bytes of an event not yet complete are held (the stream ended early, if it ends now).
  bool InEvent() const { return !line_.empty() || has_data_ || !type_.empty(); }

 private:
  Status Line(std::string_view line, const Sink& sink);
  Status Dispatch(const Sink& sink);
  Status TooLarge();
  std::size_t Held() const { return line_.size() + data_.size() + type_.size(); }

  std::size_t max_event_bytes_;
  std::string line_;  // the line read so far
  std::string data_;
  std::string type_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was a "\r": a "\n" right after it ends no line
  bool first_line_ = true;  // a byte-order mark may open the stream
  Status failed_;
  Event event_;  // reused between events
};

}  // namespace platform::sse
