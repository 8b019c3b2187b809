// Load client of the streamed generate benchmark: CONNS keep-alive connections to 127.0.0.1:PORT,
// each sending its next request as soon as the last has been answered, until SECONDS have passed
// (requests in flight then are finished; each is cut at 60 s). Connections start spread over the
// first RAMP_MS so that their answers do not arrive in step.
//
//   stream_client PORT TARGET STREAM CONNS SECONDS [TOKENS_FILE] [RAMP_MS (1000)]
//
// TARGET "server": POST /api/v1/ai/generate, the bearer tokens of TOKENS_FILE taken in turn by the
// connections, with `Accept: text/event-stream` when STREAM is 1. TARGET "direct": POST
// /v1/chat/completions of stream_model itself, with "stream": true when STREAM is 1.
//
// Per request it records the time to the first candidate (streamed: the first `reply` event, or
// directly the first chunk that closes a candidate) and to the end (the `done` event, [DONE], or the
// whole answer when not streamed). For every candidate received streamed it also records how long
// after stream_model wrote the closing piece it arrived here: that piece carries the writer's
// CLOCK_MONOTONIC time. Prints one line of NAME=VALUE pairs, times in microseconds.

#include <utility>  // before Asio 1.18's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  unsigned short port = 0;
  bool direct = false;
  bool stream = true;
  int conns = 1;
  int seconds = 10;
  std::vector<std::string> tokens;
  int ramp_ms = 1000;
};

struct Totals {
  std::vector<double> first_us, done_us, event_us;
  long requests = 0, errors = 0, missing = 0;  // missing: answered but with fewer candidates than the first
  std::size_t expected_candidates = 0;
  long in_flight = 0, peak_in_flight = 0;
  std::string first_error;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads the event stream of one answer, as it arrives.
class EventReader {
 public:
  EventReader(bool direct, Clock::time_point start, Totals& totals)
      : direct_(direct), start_(start), totals_(totals) {}

  void Feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
      OnEvent(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 2);
    }
  }

  int candidates() const { return candidates_; }
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void OnEvent(std::string_view event) {
    const auto now = Clock::now();
    std::string_view name, data;
    for (std::size_t at = 0; at < event.size();) {
      std::size_t eol = event.find('\n', at);
      if (eol == std::string_view::npos) eol = event.size();
      std::string_view line = event.substr(at, eol - at);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
      at = eol + 1;
    }
    if (direct_) {
      if (data == "[DONE]") return Done(now);
      if (data.find("~") != std::string_view::npos) Candidate(now, data);
      return;
    }
    if (name == "reply") return Candidate(now, data);
    if (name == "done") return Done(now);
    if (name == "error") {
      failed_ = true;
      error_ = std::string(data);
    }
  }

  void Candidate(Clock::time_point now, std::string_view data) {
    if (candidates_++ == 0) totals_.first_us.push_back(Micros(now - start_));
    std::size_t mark = data.rfind('~');
    if (mark == std::string_view::npos) return;
    long long sent = std::atoll(std::string(data.substr(mark + 1, 20)).c_str());
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (sent > 0) totals_.event_us.push_back(static_cast<double>(now_ns - sent) / 1000.0);
  }

  void Done(Clock::time_point now) {
    done_ = true;
    totals_.done_us.push_back(Micros(now - start_));
  }

  bool direct_;
  Clock::time_point start_;
  Totals& totals_;
  std::string pending_;
  int candidates_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
};

std::string RequestText(const Options& o, int conn) {
  std::string body, target, extra;
  if (o.direct) {
    target = "/v1/chat/completions";
    body = std::string(R"({"model":"bench","messages":[{"role":"user","content":"check"}])") +
           (o.stream ? R"(,"stream":true,"stream_options":{"include_usage":true}})" : "}");
  } else {
    target = "/api/v1/ai/generate";
    body = R"({"tweet_content":"check","identity":"x"})";
    if (!o.tokens.empty()) extra += "Authorization: Bearer " + o.tokens[conn % o.tokens.size()] + "\r\n";
  }
  if (o.stream) extra += "Accept: text/event-stream\r\n";
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Fail(Totals& totals, const std::string& why) {
  ++totals.errors;
  if (totals.first_error.empty()) totals.first_error = why;
}

// One request on an open connection; false when the connection is no longer usable.
asio::awaitable<bool> Exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, const Options& o,
                               const std::string& request, Totals& totals) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto start = Clock::now();
  co_await asio::async_write(socket, asio::buffer(request), token);
  if (ec) co_return false;
  EventReader events(o.direct, start, totals);
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto onChunk = [&events](std::uint64_t, boost::beast::string_view body, boost::system::error_code&) {
    events.Feed(std::string_view(body.data(), body.size()));
    return body.size();
  };
  parser.on_chunk_body(onChunk);
  co_await http::async_read_header(socket, buffer, parser, token);
  if (ec) {
    Fail(totals, "reading the head: " + ec.message());
    co_return false;
  }
  while (!ec && !parser.is_done()) co_await http::async_read_some(socket, buffer, parser, token);
  if (ec) {
    Fail(totals, "reading the body: " + ec.message());
    co_return false;
  }
  ++totals.requests;
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    Fail(totals, "status " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 200));
    co_return res.keep_alive();
  }
  if (!o.stream) {  // the first candidate comes with the whole answer
    totals.first_us.push_back(Micros(Clock::now() - start));
    totals.done_us.push_back(totals.first_us.back());
    co_return res.keep_alive();
  }
  if (events.failed()) {
    Fail(totals, "error event: " + events.error());
  } else if (!events.done()) {
    Fail(totals, "the stream ended without its last event");
  } else if (totals.expected_candidates == 0) {
    totals.expected_candidates = static_cast<std::size_t>(events.candidates());
  } else if (static_cast<std::size_t>(events.candidates()) < totals.expected_candidates) {
    ++totals.missing;
  }
  co_return res.keep_alive();
}

asio::awaitable<void> Connection(const Options& o, int conn, Clock::time_point begin, Clock::time_point end,
                                 Totals& totals) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  asio::steady_timer timer(ex);
  timer.expires_at(begin + std::chrono::milliseconds(static_cast<long long>(o.ramp_ms) * conn / o.conns));
  co_await timer.async_wait(token);
  const std::string request = RequestText(o, conn);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), o.port);
  while (Clock::now() < end) {
    auto socket = std::make_shared<tcp::socket>(ex);
    co_await socket->async_connect(at, token);
    if (ec) {
      Fail(totals, "connect: " + ec.message());
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(token);
      continue;
    }
    socket->set_option(tcp::no_delay(true), ec);
    boost::beast::flat_buffer buffer;
    bool open = true;
    while (open && Clock::now() < end) {
      // A request that hangs is cut by closing its socket.
      asio::steady_timer guard(ex);
      guard.expires_after(std::chrono::seconds(60));
      guard.async_wait([socket](boost::system::error_code e) {
        if (!e) socket->close();
      });
      ++totals.in_flight;
      totals.peak_in_flight = std::max(totals.peak_in_flight, totals.in_flight);
      open = co_await Exchange(*socket, buffer, o, request, totals);
      --totals.in_flight;
      guard.cancel();
    }
  }
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fputs("usage: stream_client PORT server|direct STREAM(0|1) CONNS SECONDS [TOKENS_FILE] [RAMP_MS]\n",
               stderr);
    return 2;
  }
  Options o;
  o.port = static_cast<unsigned short>(std::atoi(argv[1]));
  o.direct = std::string_view(argv[2]) == "direct";
  o.stream = std::atoi(argv[3]) != 0;
  o.conns = std::max(1, std::atoi(argv[4]));
  o.seconds = std::max(1, std::atoi(argv[5]));
  if (argc > 6 && *argv[6]) {
    std::ifstream in(argv[6]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) o.tokens.push_back(line);
    }
  }
  if (argc > 7) o.ramp_ms = std::max(0, std::atoi(argv[7]));
  asio::io_context io(1);
  Totals totals;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(o.seconds);
  for (int c = 0; c < o.conns; ++c) asio::co_spawn(io, Connection(o, c, begin, end, totals), asio::detached);
  io.run();
  std::printf(
      "requests=%ld errors=%ld missing=%ld candidates=%zu peak_in_flight=%ld first_p50=%.0f first_p99=%.0f "
      "done_p50=%.0f done_p99=%.0f event_p50=%.0f event_p99=%.0f events=%zu\n",
      totals.requests, totals.errors, totals.missing, totals.expected_candidates, totals.peak_in_flight,
      Percentile(totals.first_us, 0.5), Percentile(totals.first_us, 0.99), Percentile(totals.done_us, 0.5),
      Percentile(totals.done_us, 0.99), Percentile(totals.event_us, 0.5), Percentile(totals.event_us, 0.99),
      totals.event_us.size());
  if (!totals.first_error.empty()) std::fprintf(stderr, "first error: %s\n", totals.first_error.c_str());
}
