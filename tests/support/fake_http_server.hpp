#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 (port 0) that stands in for a remote service: it records
// every request and answers through a callback. Answers can be delayed, stalled, cut short, gzipped
// or redirects. Keep-alive is honoured, so tests can see connection reuse.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  HeaderLines headers;  // in order, as sent
  std::string body;     // de-chunked
  int connection = 0;   // 1 for the first TCP connection accepted, 2 for the next, ...

  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Path() const;   // target without the query
  std::string Query() const;  // after "?", empty when none
};

struct FakeResponse {
  int status = 200;
  HeaderLines headers;  // Content-Length is added unless given here
  std::string body;
  bool gzip = false;                   // send the body gzip-encoded with Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool stall = false;                  // never answer: hold until the client leaves or the server stops
  // Send the headers announcing the whole body but only this many body bytes, then close the
  // connection, or hold it open when `stall_after_cut` is set.
  std::optional<std::size_t> cut_body_at;
  bool stall_after_cut = false;
  bool close = false;  // close the connection after this answer
  // When set, the body is this text sent as chunks over and over, never ending, until the client
  // closes the connection or the server stops (`body` is not sent).
  std::string endless_chunk;
  // When not empty, the body is these pieces sent as chunks, one every `chunk_interval` (the first
  // at once), then the last chunk; or, with `hold_after_chunks`, no end: the connection is held until
  // the client leaves (`body` is not sent).
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  bool hold_after_chunks = false;
  // Called on the connection's thread before each of `chunks` goes out, with its index; it may wait
  // (a test that holds the rest of an answer until it has seen what came before).
  std::function<void(std::size_t index)> before_chunk;
  // Answer only once this many requests have arrived in all; when a minute passes first, answer
  // 503 "held alone" instead.
  std::size_t hold_until_requests = 0;

  static FakeResponse Text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static FakeResponse Json(int status, std::string body);
  static FakeResponse Redirect(int status, std::string location);
};

// `data` gzip-encoded (stored blocks: valid gzip that any inflater reads).
std::string Gzip(std::string_view data);

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Without a handler every request gets 200 with an empty body.
  explicit FakeHttpServer(Handler handler = nullptr);
  ~FakeHttpServer();  // Stop()
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void SetHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  int connection_count() const;
  // Endless bodies that ended because the client closed the connection.
  int endless_bodies_closed_by_client() const;
  // Chunked bodies (FakeResponse::chunks) that ended because the client left before their end.
  int streams_closed_by_client() const;
  // Blocks until at least `n` requests have arrived; false when `timeout` passed first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Closes the listener and every connection (stalled answers end) and joins the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  // Waits until `fd` is readable or the server stops; false on stop. timeout_ms < 0 waits forever.
  bool WaitReadable(int fd, int timeout_ms) const;
  // Waits while the client stays connected and the server runs, at most `timeout_ms` (< 0: forever);
  // true when the time passed.
  bool Hold(int fd, int timeout_ms) const;
  // Sends `resp.chunks`; false when the client left first.
  bool SendChunks(int fd, const FakeResponse& resp);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  int connections_ = 0;
  int endless_closed_ = 0;
  int streams_closed_ = 0;
};

}  // namespace testsupport
