#pragma once
// One client connection of the server: reads its requests under the header, body and idle time limits,
// runs each through the router (inline, or in a fiber), watches for the client leaving while a
// handler runs, and writes the answers in order under the write time limit (HTTP/1.1 keep-alive,
// pipelining).

// Boost 1.74's awaitable header needs <utility> first.
#include <utility>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/fiber.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server_options.hpp"

namespace platform::http {

// Each connection is bound to one socket thread's io_context: its coroutine, its socket watch and
// the "handler done" event then never run at the same time, without locks.
using Executor = boost::asio::io_context::executor_type;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

class Connection;
struct HandlerCall;

// What the connections of one server share; owned by the server.
struct ConnectionShared {
  ConnectionShared(const ServerOptions& options, Router& router,
                   std::function<void(const std::shared_ptr<Connection>&)> on_end)
      : options(options), router(router), on_end(std::move(on_end)) {}

  const ServerOptions& options;
  Router& router;
  std::atomic<bool> shutting_down{false};  // Shutdown or Close started: no new keep-alive rounds
  std::atomic<bool> closed{false};         // Close: contexts of new requests start stopped
  std::function<void(const std::shared_ptr<Connection>&)> on_end;  // once its coroutine has ended
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionShared& shared, Socket socket);
  ~Connection();

  Executor executor() { return socket_.get_executor(); }

  // Serves the connection until it ends, then calls `on_end`.
  static Task<> Run(std::shared_ptr<Connection> self);

  // Both run on the connection's thread.
  void CloseIfIdle();  // between requests: close now
  void ForceClose();   // close now; a running handler's context stops

 private:
  class Streamer;
  friend class Streamer;

  Task<> Serve();
  Task<bool> AwaitRequest();
  Task<RequestReader::Step> Advance(RequestReader& reader, std::chrono::nanoseconds limit);
  Task<std::size_t> ReadSome();
  Task<bool> Write(std::array<boost::asio::const_buffer, 2> buffers);
  bool WriteFromFiber(std::array<boost::asio::const_buffer, 3> buffers, Fiber::FdWatch& writable);
  Task<> HandleInFiber(ResponseWriter& w, Request& r);
  Task<> Refuse(std::string_view status, std::string_view body);
  void ArmDeadline(std::chrono::nanoseconds limit);
  void DisarmDeadline();
  void Watch(const std::shared_ptr<HandlerCall>& call);
  void OnWatchRead(const std::shared_ptr<HandlerCall>& call, const boost::system::error_code& ec, std::size_t n);
  std::size_t ReadSize() const;

  ConnectionShared& shared_;
  Socket socket_;
  std::string remote_addr_;
  // Bytes read and not yet parsed; a large buffer is released while the connection waits for a request.
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the answer's head being written
  Timer deadline_;    // header, body, write or idle time limit, see ArmDeadline
  unsigned deadline_round_ = 0;
  bool timed_out_ = false;
  bool at_end_ = false;      // the client sent its last byte
  bool idle_ = false;        // waiting for the first byte of a request
  bool closing_ = false;     // dropped by Shutdown or Close
  bool watching_ = false;    // a watch read is pending
  bool client_gone_ = false;  // the watch saw the end of the stream or an error
  std::shared_ptr<HandlerCall> call_;
};

}  // namespace platform::http
