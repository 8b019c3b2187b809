#pragma once
// The HTTP/1.1 server: socket threads (one io_context each, connections dealt out in turn), one
// coroutine per connection (connection.hpp), keep-alive; requests whose route may wait run in a
// fiber on the socket thread while the connection watches for the client going away
// (which stops the request's context). Answers carry the handler's headers (canonical names,
// sorted), Date and Content-Length (wire_format.hpp).
//
// Answers the server gives by itself, without running the router, then closing the connection:
// see request_reader.hpp (400, 413, 431, 501, 505).
//
// Slow clients: a connection waiting for a request (a new one, or kept alive after an answer) is
// closed without a word after `idle_timeout`; one whose request header is not complete
// `header_timeout` after its first byte (or after the previous answer, when the client sent it
// early) is closed the same way; so is one whose body has not arrived `body_timeout` after the end of
// its header, and one that has not taken an answer `write_timeout` after its first byte (a client
// that stops reading, also while it pipelines requests). The handler has no time limit: the body's
// ends before it runs and the answer's starts after it.

#include <chrono>
#include <memory>

#include "platform/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server_options.hpp"

namespace platform::http {

class Server {
 public:
  Server(ServerOptions options, Router& router);
  // Drops remaining connections and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown or Close, blocking the calling thread; returns what ended
  // listening: a bind failure ("listen tcp :8080: bind: address already in use") or
  // "http: Server closed". Connections are served by the server's own threads.
  Error ListenAndServe();

  // Stops accepting, closes idle connections (and each busy one once its answer is out) and waits
  // for in-flight requests until `deadline`. Fails with "context deadline exceeded" when they
  // outlast it; Close may follow.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Drops every connection at once and stops the contexts of requests still running.
  Status Close();

  // The bound port once listening (useful with port "0"), else 0.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
