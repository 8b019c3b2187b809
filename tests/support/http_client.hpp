#pragma once
// A tiny blocking HTTP/1.1 client over a raw TCP socket, for tests: it sends exactly the bytes it is
// given and reads one whole response, keeping every header line in order (repeated ones included).
// Reads time out after `timeout` so that a broken server fails a test instead of hanging it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // First value of `name` (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to host:port; throws std::runtime_error when it cannot.
  explicit HttpClient(int port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends raw bytes; false when the connection is broken.
  bool SendRaw(std::string_view bytes);

  // Reads one full response (Content-Length, chunked, or up to the server closing). `head` says the
  // request was HEAD, whose answer has no body. nullopt when the connection ends first, on a read
  // error or timeout, or on an unreadable answer; `error()` says which.
  std::optional<HttpResponse> ReadResponse(bool head = false);

  // Sends a request with Host, Content-Length (when there is a body) and the given extra header
  // lines, then reads its response.
  std::optional<HttpResponse> Request(std::string_view method, std::string_view target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      std::string_view body = {});

  // True once the server has closed the connection: a read returns end of stream (or a reset) with
  // no bytes pending. Waits at most `wait` for that.
  bool WaitClosed(std::chrono::milliseconds wait);

  // Half-close (no more bytes from us) or full close.
  void ShutdownWrite();
  void Close();

  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

 private:
  bool Fill();  // reads more bytes into buffer_; false on EOF/error/timeout
  bool ReadLine(std::string& line);
  bool ReadExactly(std::size_t n, std::string& out);

  int port_;
  std::string host_;
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

// One request on a fresh connection.
std::optional<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  std::string_view body = {});

}  // namespace testsupport
