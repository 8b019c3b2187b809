#pragma once
// The settings of an HTTP server (server.hpp), which its connections read too; the time limits are
// described there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace platform::http {

struct ServerOptions {
  std::string port = "8080";          // "0" picks a free port: see on_listening / Server::port()
  int io_threads = 0;                 // 0: one per core
  std::size_t header_limit = 1 << 20;
  std::size_t body_limit = 1 << 20;   // larger bodies answer 413 without being read
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(60);  // zero: no limit
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);   // zero: no limit
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);    // zero: no limit
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);   // zero: no limit
  std::string host;                   // address to listen on; empty: all interfaces
  // Called once the socket listens (before the first accept), with the bound port.
  std::function<void(int port)> on_listening;
};

}  // namespace platform::http
