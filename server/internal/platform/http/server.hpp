#pragma once
// The HTTP/1.1 server: Asio threads for socket work, one coroutine per connection, keep-alive;
// requests whose route may block run on a separate handler pool while the connection watches for the
// client going away (which stops the request's context).

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http/router.hpp"

namespace platform::http {

struct ServerOptions {
  std::string port = "8080";          // listens on all interfaces
  int io_threads = 0;                 // 0: one per core
  int handler_threads = 512;          // upper bound of the handler pool, grown on demand
  std::size_t header_limit = 1 << 20;
  std::size_t body_limit = 1 << 20;   // larger bodies answer 413 without being read
};

class Server {
 public:
  Server(ServerOptions options, Router& router);
  ~Server();

  // Binds and serves on the calling thread until Shutdown or Close; returns what ended listening
  // (a bind failure, or "http: Server closed").
  Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for in-flight requests until `deadline`.
  // Fails with "context deadline exceeded" when they outlast it.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Drops every connection at once and stops the contexts of requests still running.
  Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
