#pragma once
// What the benchmarks' fake model services share: one thread that accepts on 127.0.0.1 until killed,
// one coroutine per connection, and the JSON answer to a call.

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

namespace model_service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Writes `body` as the JSON answer to `req`, or an empty 404 when the call is not `found`; false when
// the connection is to end.
inline asio::awaitable<bool> WriteJson(tcp::socket& socket, const http::request<http::string_body>& req,
                                       bool found, std::string body) {
  boost::system::error_code ec;
  http::response<http::string_body> res;
  res.result(found ? http::status::ok : http::status::not_found);
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "application/json");
  if (found) res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && res.keep_alive();
}

// Hands every accepted connection to the coroutine `serve(socket)`.
template <class Serve>
asio::awaitable<void> Accept(tcp::acceptor& acceptor, Serve serve) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, token);
    if (ec) {  // out of descriptors and the like: pause, then try again
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(token);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Listens on 127.0.0.1:`port` and serves every connection with `serve`, on this thread, for ever.
template <class Serve>
void Run(unsigned short port, Serve serve) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(io, Accept(acceptor, std::move(serve)), asio::detached);
  io.run();
}

}  // namespace model_service
