#pragma once
// The handler-facing view of HTTP: a request, a response writer, handlers and middlewares.
// Deliberately free of Beast so that handler code compiles fast; the server converts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/text.hpp"

namespace platform::http {

// Header lines in order; names compared without regard to case.
class Headers {
 public:
  // First value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every line of `name`
  void Add(std::string_view name, std::string_view value);  // appends one more line
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Header names and tokens compare with ASCII letters folded to one case.
using text::EqualFold;

// The reason phrase of a status code, as Go's http.StatusText gives it; empty for other codes.
std::string_view StatusText(int status);

// Why a request's bearer token was refused (middleware/jwt answers each with its own 401 body).
enum class TokenFailure : std::uint8_t { kMissingToken, kInvalidFormat, kInvalidToken, kNoUserID };

// The outcome of checking a request's bearer token.
struct TokenVerdict {
  std::optional<TokenFailure> failure;  // nullopt: accepted
  std::string user_id;                  // the caller, when accepted
};

struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // request-target exactly as sent (path and query)
  std::string path;         // the path routed on: escaped form when the client sent escapes
  std::string raw_query;    // after "?", undecoded
  std::string proto;        // "HTTP/1.1"
  std::string host;         // Host header value
  std::string remote_addr;  // client "ip:port"
  Headers headers;
  std::string body;
  Context ctx;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters of the matched route
  int route_index = -1;  // the matched route's place in the router's table (RouteInfo::index); -1: none
  // The bearer-token check, made once per request: by the router's classification when it can tell
  // (Router::Classify), kept here for the token middleware, which then acts on it without checking
  // the token again.
  std::optional<TokenVerdict> token_verdict;

  std::string_view Param(std::string_view name) const;
  // First value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
};

// Where a streamed answer's bytes go: the connection of a handler that may wait (one in a fiber).
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Sends the status line and `headers` with the body's length left open; false when the client is
  // gone or did not take the bytes within the write time limit.
  virtual bool Begin(int status, const Headers& headers) = 0;
  // Sends one piece of the body, on the same terms.
  virtual bool Send(std::string_view piece) = 0;
};

class ResponseWriter {
 public:
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }

  // Sends the status line; later calls are ignored, as are header changes after it.
  void WriteHeader(int status);
  // Appends body bytes; implies WriteHeader(200) when no status was written.
  void Write(std::string_view data);

  // A streamed answer, for handlers whose answer comes in pieces over a while: StartStream sends the
  // status (200 unless written) and headers at once, and each Write after it sends its bytes at once,
  // each under the write time limit. Only where streamable(); false when the client is gone or too
  // slow, after which the connection closes and further writes are dropped.
  bool streamable() const { return stream_ != nullptr; }
  bool StartStream();
  bool streaming() const { return streaming_; }
  bool stream_broken() const { return stream_broken_; }
  // Given by the connection before the handler runs.
  void set_stream(AnswerStream* stream) { stream_ = stream; }

  int status() const { return status_; }  // 0 until a status is written
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::size_t bytes_written() const { return body_.size() + streamed_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  AnswerStream* stream_ = nullptr;
  bool streaming_ = false;
  bool stream_broken_ = false;
  std::size_t streamed_ = 0;
};

// `status` with `message` and a line feed as text/plain, nosniff, no Content-Length carried over.
void WritePlainError(ResponseWriter& w, std::string_view message, int status);

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Percent-decodes query text ("+" as space); invalid escapes are kept as they are.
std::string QueryUnescape(std::string_view s);
// Encodes a query value: space as "+", everything outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string QueryEscape(std::string_view s);
// Encodes one path segment: everything but the unreserved set and $ & + = : @ as %XX.
std::string PathEscape(std::string_view s);

}  // namespace platform::http
