#pragma once
// What the benchmarks' fake model services share: one thread that accepts on 127.0.0.1 until killed,
// one coroutine per keep-alive connection that reads its calls in turn, and the JSON answer to a call.

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>

namespace model_service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Request = http::request<http::string_body>;

// Writes `body` as the JSON answer to `req`, or an empty 404 when the call is not `found`; false when
// the connection is to end.
inline asio::awaitable<bool> WriteJson(tcp::socket& socket, const Request& req, bool found, std::string body) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  http::response<http::string_body> res;
  res.result(found ? http::status::ok : http::status::not_found);
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "application/json");
  if (found) res.body() = std::move(body);
  res.prepare_payload();
  co_await http::async_write(socket, res, token);
  co_return !ec && res.keep_alive();
}

// Reads the calls on `socket` one after the other, each answered by the coroutine
// `answer(socket, request)`, until the connection ends or the answer says it is to end (false).
template <class Answer>
asio::awaitable<void> ServeCalls(tcp::socket socket, Answer answer) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    Request req;
    co_await http::async_read(socket, buffer, req, token);
    if (ec) co_return;
    auto answering = answer(socket, req);
    bool open = co_await std::move(answering);
    if (!open) co_return;
  }
}

// Serves every accepted connection with ServeCalls; a failed accept (out of descriptors and the like)
// pauses, then tries again.
template <class Answer>
asio::awaitable<void> Accept(tcp::acceptor& acceptor, Answer answer) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, token);
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(token);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a streamed piece goes out as soon as it is written
    asio::co_spawn(acceptor.get_executor(), ServeCalls(std::move(socket), answer), asio::detached);
  }
}

// Listens on 127.0.0.1:`port` and answers every call with `answer`, on this thread, for ever.
template <class Answer>
void Run(unsigned short port, Answer answer) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::co_spawn(io, Accept(acceptor, std::move(answer)), asio::detached);
  io.run();
}

}  // namespace model_service
