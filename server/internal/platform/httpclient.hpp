#pragma once
// Our outbound HTTP client over libcurl, shared by the model providers and the page fetcher.
// Each call states its own bounds: the context's deadline (and the client's overall time-out, when
// set) limits the whole exchange, and the context's stop token aborts it at once. Callers are fibers
// (platform/fiber.hpp), any number of them on any threads. A call runs on the caller's event loop
// (platform/curl_loop.hpp), which carries the transfers of all its fibers at once and keeps their
// connections for reuse; the fiber is suspended meanwhile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace platform {

// Tags of transport errors (Error::Is). Their texts name the request, e.g.
// `Post "https://host/path": context deadline exceeded`.
inline constexpr std::string_view kErrHttpInvalidRequest = "http: invalid request";  // nothing was sent
inline constexpr std::string_view kErrHttpCanceled = "context canceled";
inline constexpr std::string_view kErrHttpDeadline = "context deadline exceeded";
inline constexpr std::string_view kErrHttpTimeout = "http: client timeout exceeded";
inline constexpr std::string_view kErrHttpTooManyRedirects = "http: too many redirects";
inline constexpr std::string_view kErrHttpTransport = "http: transport error";  // connect, TLS, I/O
inline constexpr std::string_view kErrHttpBodyTooLarge = "http: response body too large";
inline constexpr std::string_view kErrHttpBodyRefused = "http: body refused by the receiver";

struct HttpClientOptions {
  // Bound of a whole exchange (connect, TLS, redirects, body); zero leaves it to the context.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;
  // Redirects followed within one exchange; one more redirect response fails the exchange.
  long max_redirects = 10;
  // Ask for gzip and inflate gzip bodies before the caller sees them.
  bool accept_gzip = true;
  // How long a kept connection may sit idle.
  std::chrono::seconds idle_timeout{90};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  http::Headers headers;  // sent in order; curl adds only Host, Content-Length and Accept-Encoding
  std::string body;
  // Largest response body (after inflation) read; the exchange breaks past it, and the response's
  // body_error says so (kErrHttpBodyTooLarge). Zero: no limit.
  std::size_t max_body_bytes = 0;
  // When set, the body of a successful (2xx) final response is handed here piece by piece as it
  // arrives instead of being kept, on the calling fiber (or thread), which may wait inside it; false
  // ends the exchange (body_error: kErrHttpBodyRefused). max_body_bytes bounds the whole length. The
  // body of any other response is kept as usual, for its error text.
  std::function<bool(std::string_view)> on_body_chunk;
};

struct HttpResponse {
  int status = 0;
  http::Headers headers;      // of the final response
  std::string body;           // inflated when gzip was negotiated; empty when it was streamed
  std::string effective_url;  // after redirects
  // Set when the exchange broke after the final response's headers had arrived (a stall that hit the
  // deadline, a dropped connection): `body` then holds the bytes that arrived before the error.
  Status body_error;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient() = default;  // calls must have returned
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Fails when the request cannot be built, when the context is already done (nothing
  // is sent), and on any transport failure before the final response's headers. Later failures are
  // reported in HttpResponse::body_error. Any status code is a response, not an error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace platform
