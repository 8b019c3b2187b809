// A fake OpenAI-compatible model service that answers every POST /v1/chat/completions after a fixed
// delay, with the same completion as nginx.conf's instant fake. One thread, one coroutine per
// connection, keep-alive: it holds any number of calls at once for the delay and costs little CPU.
//
//   slow_model PORT DELAY_MS     (listens on 127.0.0.1 until killed)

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
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kCompletion =
    R"({"choices":[{"message":{"content":"[{\"strategy\":\"A\",\"content\":\"B\"}]"}}]})";

asio::awaitable<void> Serve(tcp::socket socket, std::chrono::milliseconds delay) {
  boost::beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, token);
    if (ec) co_return;
    timer.expires_after(delay);
    co_await timer.async_wait(token);
    http::response<http::string_body> res;
    bool found = req.method() == http::verb::post && req.target() == "/v1/chat/completions";
    res.result(found ? http::status::ok : http::status::not_found);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    if (found) res.body() = kCompletion;
    res.prepare_payload();
    co_await http::async_write(socket, res, token);
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::chrono::milliseconds delay) {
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
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: slow_model PORT DELAY_MS\n", stderr);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(io, Accept(acceptor, std::chrono::milliseconds(std::atoi(argv[2]))), asio::detached);
  io.run();
}
