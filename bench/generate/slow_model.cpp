// A fake OpenAI-compatible model service that answers every POST /v1/chat/completions after a fixed
// delay, with the same completion as nginx.conf's instant fake. One thread, one coroutine per
// connection, keep-alive: it holds any number of calls at once for the delay and costs little CPU.
//
//   slow_model PORT DELAY_MS     (listens on 127.0.0.1 until killed)

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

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

// The completion, `delay` after the call.
asio::awaitable<bool> Answer(tcp::socket& socket, const model_service::Request& req, std::chrono::milliseconds delay) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::steady_timer timer(socket.get_executor(), delay);
  co_await timer.async_wait(token);
  bool found = req.method() == http::verb::post && req.target() == "/v1/chat/completions";
  std::string body(kCompletion);
  co_return co_await model_service::WriteJson(socket, req, found, std::move(body));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: slow_model PORT DELAY_MS\n", stderr);
    return 2;
  }
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  model_service::Run(static_cast<unsigned short>(std::atoi(argv[1])),
                     [delay](tcp::socket& socket, const model_service::Request& req) {
                       return Answer(socket, req, delay);
                     });
}
