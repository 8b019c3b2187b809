/*
 * Splits a server-sent event stream, fed in chunks cut at arbitrary points, into events handed to
 * a sink. Feed assembles lines, Line sorts their fields into the pending type and data, and an
 * empty line makes Dispatch deliver them. An unfinished line waits for the next chunk. The first
 * error, from the size limit or the sink, sticks: later feeds return it unread.
 */
#include "platform/sse.hpp"

#include <fmt/format.h>

namespace platform::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the first line of `bytes` ends ("\n" or "\r"): two memchr scans, where find_first_of would
// look every byte up in the set of two.
std::size_t FindLineEnd(std::string_view bytes) {
  std::size_t lf = bytes.find('\n');
  // Searching only before the "\n" finds the earlier of the two: "a\r\nb" gives 1, the "\r".
  std::size_t cr = bytes.substr(0, lf).find('\r');
  return cr != std::string_view::npos ? cr : lf;
}

}  // namespace

Status Decoder::Feed(std::string_view bytes, const Sink& sink) {
  if (!failed_.ok()) {
    return failed_;
  }
  while (!bytes.empty()) {
    // A "\r\n" may be split across two chunks; its "\n" taken as another line end would dispatch
    // the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    std::size_t end = FindLineEnd(bytes);
    std::string_view piece = bytes.substr(0, end);
    // The min keeps the unsigned subtraction from wrapping: limit 10 with 12 held leaves room for
    // 0.
    if (piece.size() > max_event_bytes_ - std::min(max_event_bytes_, Held())) {
      return TooLarge();
    }
    if (end == std::string_view::npos) {
      line_.append(piece);
      break;
    }
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    Status st;
    if (line_.empty()) {
      st = Line(piece, sink);
    } else {
      line_.append(piece);
      st = Line(line_, sink);
      line_.clear();
    }
    if (!st.ok()) {
      failed_ = st;
      return st;
    }
  }
  return Status();
}

Status Decoder::Line(std::string_view line, const Sink& sink) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    return Dispatch(sink);
  }
  if (line.front() == ':') {
    return Status();  // a comment, such as a keep-alive
  }
  std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tested by flag, not by length, so two empty data lines still give "\n".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    type_.assign(value);
  }
  // "id", "retry" and unknown fields carry nothing a reader of model answers uses.
  if (data_.size() + type_.size() > max_event_bytes_) {
    return TooLarge();
  }
  return Status();
}

Status Decoder::Dispatch(const Sink& sink) {
  if (!has_data_) {
    type_.clear();
    return Status();
  }
  event_.type.assign(type_.empty() ? std::string_view("message") : std::string_view(type_));
  event_.data.swap(data_);
  type_.clear();
  data_.clear();
  has_data_ = false;
  Status st = sink(event_);
  // The sink's event is reused, so its data lasts only for the call.
  event_.data.clear();
  return st;
}

Status Decoder::TooLarge() {
  failed_ = Error(fmt::format("sse: event larger than {} bytes", max_event_bytes_), kErrEventTooLarge);
  line_.clear();
  line_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  return failed_;
}

}  // namespace platform::sse
