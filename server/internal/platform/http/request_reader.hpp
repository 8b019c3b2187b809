#pragma once
// Reading one HTTP/1.x request from bytes, without any I/O: the caller feeds what it has read (from
// a socket, any stream, or a fuzzer's buffer) and learns whether the header is complete, the whole
// request is in, more bytes are needed, or the request must be refused before the router sees it.
//
// Refusals, each followed by closing the connection (nothing after them on it is read):
//   400  malformed start line or header line, a missing or repeated Host, a target that is not a
//        request URI, Content-Length together with Transfer-Encoding, more than one
//        Transfer-Encoding line, a malformed chunked body;
//   501  a single Transfer-Encoding line other than exactly "chunked" (gzip, identity, xchunked,
//        "chunked, gzip", "gzip, chunked"...): a transfer coding we do not implement;
//   413  a body over the body limit (refused from its declared length, never read into memory);
//   431  a header over the header limit;
//   505  an HTTP major version other than 1.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace platform::http {

struct RequestLimits {
  std::size_t header = 1 << 20;  // start line and header lines together
  std::size_t body = 1 << 20;    // after chunked decoding
};

class RequestReader {
 public:
  enum class Step {
    kMore,    // feed more bytes (or the end of the stream)
    kHeader,  // the header is read and checked, a body follows: feed on to read it
    kDone,    // the whole request is read into the Request
    kRefuse,  // answer refusal() and close
    kEnd,     // the stream ended inside the request: close without an answer
  };

  // Fills `request` (method, target, path, query, proto, host, headers, body).
  RequestReader(Request& request, const RequestLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses the front of `data`, which holds every byte not yet used (a header is only used once it
  // is complete, so pass the same bytes again with more appended). Returns how many bytes it used;
  // the caller drops them. Call while step() is kMore or kHeader.
  std::size_t Feed(std::string_view data);
  // No more bytes will come.
  void FeedEnd();

  Step step() const { return step_; }
  bool header_done() const;
  // Status line and body text of the refusal, e.g. "400 Bad Request: missing required Host header".
  std::string_view refusal_status() const { return refusal_status_; }
  std::string_view refusal_body() const { return refusal_body_; }

  // Once the header is read: 11 for HTTP/1.1, whether the client keeps the connection, whether it
  // waits for "100 Continue" before sending its body.
  int version() const;
  bool keep_alive() const;
  bool expect_continue() const;

 private:
  class Parser;
  void Refuse(std::string_view status, std::string_view body = {});
  void CheckHeader();

  Request& request_;
  std::unique_ptr<Parser> parser_;
  Step step_ = Step::kMore;
  std::string_view refusal_status_;
  std::string_view refusal_body_;
};

// Reads the first request of `bytes`, the stream ending after them: a convenience for tests and
// fuzzing. `used` receives the number of bytes the request took.
RequestReader::Step ReadRequest(std::string_view bytes, const RequestLimits& limits, Request& request,
                                std::size_t* used = nullptr);

}  // namespace platform::http
