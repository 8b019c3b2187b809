// A fake OpenAI-compatible model service that answers every POST /v1/chat/completions after a fixed
// delay, with the same completion as nginx.conf's instant fake. One thread, one coroutine per
// connection, keep-alive: it holds any number of calls at once for the delay and costs little CPU.
//
//   slow_model PORT DELAY_MS     (listens on 127.0.0.1 until killed)

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_service.hpp"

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
    bool found = req.method() == http::verb::post && req.target() == "/v1/chat/completions";
    std::string body(kCompletion);
    bool open = co_await model_service::WriteJson(socket, req, found, std::move(body));
    if (!open) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: slow_model PORT DELAY_MS\n", stderr);
    return 2;
  }
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  model_service::Run(static_cast<unsigned short>(std::atoi(argv[1])),
                     [delay](tcp::socket socket) { return Serve(std::move(socket), delay); });
}
