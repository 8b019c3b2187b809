// A fake OpenAI-compatible model service that writes its answer at a set token rate. Every
// POST /v1/chat/completions gets a JSON list of CANDIDATES {"strategy","content"} objects of
// TOKENS_PER_CANDIDATE token-sized pieces each. A request with "stream": true gets them as Chat
// Completions chunks, one piece every 1/TOKENS_PER_SECOND s (the role chunk first, then the pieces,
// a finish chunk, the usage chunk and [DONE]); any other request gets the whole completion, with its
// usage, once the same time has passed.
//
// The piece that closes a candidate ends its content with "~" and the CLOCK_MONOTONIC time (ns) at
// which that piece was written, so a client on this machine can tell how long the piece took to
// reach it, through the server or directly.
//
//   stream_model PORT [TOKENS_PER_SECOND (50)] [TOKENS_PER_CANDIDATE (60)] [CANDIDATES (3)]
//
// One thread, one coroutine per connection, keep-alive; listens on 127.0.0.1 until killed.

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model_service.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
  int tokens_per_second = 50;
  int tokens_per_candidate = 60;
  int candidates = 3;
  int total() const { return tokens_per_candidate * candidates; }
  Clock::duration interval() const { return std::chrono::nanoseconds(1'000'000'000LL / tokens_per_second); }
};

constexpr std::string_view kCloseMark = "~";

// The pieces of the answer; a piece that closes a candidate is empty here and written at send time.
std::vector<std::string> Pieces(const Shape& shape) {
  std::vector<std::string> pieces;
  for (int c = 0; c < shape.candidates; ++c) {
    const std::string lead = c == 0 ? "[{\"" : "{\"";
    std::vector<std::string> head = {lead, "strategy", "\":\"", "bench", "-" + std::to_string(c), "\",\"",
                                     "content", "\":\""};
    int words = shape.tokens_per_candidate - static_cast<int>(head.size()) - 1;
    for (auto& p : head) pieces.push_back(std::move(p));
    for (int w = 0; w < words; ++w) pieces.push_back(w == 0 ? "word" : " word");
    pieces.emplace_back();  // the closing piece
  }
  return pieces;
}

std::string ClosingPiece(int candidate, const Shape& shape) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::string piece = std::string(kCloseMark) + std::to_string(ns) + "\"}";
  piece += candidate + 1 == shape.candidates ? "]" : ",";
  return piece;
}

// The pieces carry no backslashes or control characters; quotes are all there is to escape.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string Chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data).append("\r\n");
  return out;
}

std::string Event(std::string_view json) { return Chunk("data: " + std::string(json) + "\n\n"); }

std::string DeltaEvent(std::string_view delta, std::string_view finish = "null") {
  return Event(R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"bench",)"
               R"("choices":[{"index":0,"delta":)" +
               std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + R"(}],"usage":null})");
}

std::string Usage(const Shape& shape) {
  return R"({"prompt_tokens":100,"completion_tokens":)" + std::to_string(shape.total()) +
         R"(,"total_tokens":)" + std::to_string(100 + shape.total()) + "}";
}

asio::awaitable<bool> WriteStream(tcp::socket& socket, const Shape& shape, const std::vector<std::string>& pieces,
                                  bool keepAlive) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::steady_timer timer(socket.get_executor());
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  head += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  head += DeltaEvent(R"({"role":"assistant","content":""})");
  co_await asio::async_write(socket, asio::buffer(head), token);
  if (ec) co_return false;
  const auto start = Clock::now();
  int candidate = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    timer.expires_at(start + shape.interval() * static_cast<int>(i + 1));
    co_await timer.async_wait(token);
    std::string piece = pieces[i].empty() ? ClosingPiece(candidate++, shape) : pieces[i];
    std::string out = DeltaEvent(R"({"content":")" + Escaped(piece) + "\"}");
    if (i + 1 == pieces.size()) {
      out += DeltaEvent("{}", "\"stop\"");
      out += Event(R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"bench",)"
                   R"("choices":[],"usage":)" +
                   Usage(shape) + "}");
      out += Chunk("data: [DONE]\n\n");
      out += "0\r\n\r\n";
    }
    co_await asio::async_write(socket, asio::buffer(out), token);
    if (ec) co_return false;
  }
  co_return true;
}

std::string WholeCompletion(const Shape& shape, const std::vector<std::string>& pieces) {
  std::string text;
  int candidate = 0;
  for (const auto& p : pieces) text += p.empty() ? ClosingPiece(candidate++, shape) : p;
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"bench",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         Escaped(text) + R"("},"finish_reason":"stop"}],"usage":)" + Usage(shape) + "}";
}

// A streamed answer when the call asks for one, else the whole completion once the stream would
// have ended.
asio::awaitable<bool> Answer(tcp::socket& socket, const model_service::Request& req, const Shape& shape,
                             const std::vector<std::string>& pieces) {
  bool found = req.method() == http::verb::post && req.target() == "/v1/chat/completions";
  bool stream = req.body().find("\"stream\":true") != std::string::npos;
  if (found && stream) {
    bool written = co_await WriteStream(socket, shape, pieces, req.keep_alive());
    co_return written && req.keep_alive();
  }
  if (found) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::steady_timer timer(socket.get_executor(), shape.interval() * shape.total());
    co_await timer.async_wait(token);
  }
  std::string body = found ? WholeCompletion(shape, pieces) : std::string();
  co_return co_await model_service::WriteJson(socket, req, found, std::move(body));
}

int Arg(int argc, char** argv, int at, int fallback) {
  if (argc <= at) return fallback;
  int v = std::atoi(argv[at]);
  return v > 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fputs("usage: stream_model PORT [TOKENS_PER_SECOND] [TOKENS_PER_CANDIDATE] [CANDIDATES]\n", stderr);
    return 2;
  }
  Shape shape{Arg(argc, argv, 2, 50), Arg(argc, argv, 3, 60), Arg(argc, argv, 4, 3)};
  if (shape.tokens_per_candidate < 10) shape.tokens_per_candidate = 10;  // room for the object's keys
  auto pieces = std::make_shared<const std::vector<std::string>>(Pieces(shape));
  model_service::Run(static_cast<unsigned short>(std::atoi(argv[1])),
                     [shape, pieces](tcp::socket& socket, const model_service::Request& req) {
                       return Answer(socket, req, shape, *pieces);
                     });
}
