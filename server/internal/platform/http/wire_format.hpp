#pragma once
// The bytes of an answer's head: status line, header lines with canonical names (Content-Type),
// sorted by that form, Date and Content-Length; and the fixed answers the server sends by itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace platform::http {

struct AnswerHead {
  int version = 11;  // of the request; the answer uses the same
  int status = 200;
  bool keep_alive = true;
  bool head_request = false;
  // The body's length is left open: chunked for HTTP/1.1, delimited by the close for HTTP/1.0
  // (keep_alive must then be false).
  bool streamed = false;
};

// Appends the status line and header block of an answer to `out`; returns whether a body of
// `body_size` bytes (or a streamed body) goes with it. Content-Length, Transfer-Encoding and Connection lines of
// `headers` are replaced by the server's own.
bool AppendAnswerHead(std::string& out, const AnswerHead& head, const Headers& headers, std::size_t body_size);

// A whole text/plain answer that closes the connection: "HTTP/1.1 <status_line>", then `body`.
std::string ClosingAnswer(std::string_view status_line, std::string_view body);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now, formatted once per second per thread.
std::string_view HttpDate();

// Whether the comma-separated `list` holds `token`, ignoring case and blanks around items.
bool HasToken(std::string_view list, std::string_view token);

}  // namespace platform::http
