#include "platform/http/connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/http/wire_format.hpp"
#include "platform/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Step = RequestReader::Step;

namespace {

constexpr asio::use_awaitable_t<Executor> kAwait{};

// How long a handler in a fiber runs before the connection starts watching for its client leaving.
constexpr auto kFiberWatchDelay = std::chrono::milliseconds(50);

// Reads are at least this large, and at most the larger size (Beast's own read size).
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;

// A connection waiting for its next request keeps its read buffer and answer-head text up to this
// capacity (the common request and answer fit); larger ones are freed first.
constexpr std::size_t kIdleKeep = 1024;

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// A request handed to a fiber, and the connection's view of it.
struct HandlerCall {
  explicit HandlerCall(const Executor& ex) : done_event(ex) { done_event.expires_at(Timer::time_point::max()); }
  std::stop_source stop;
  Timer done_event;   // cancelled when the handler returns, and when the watch ends after that
  bool done = false;  // connection's thread only
  std::exception_ptr panic;
  std::unique_ptr<Fiber> fiber;  // the fiber that runs the handler
  DatabaseWait database_wait;    // the request's time on the database, against its limit
};

// A streamed answer of a handler in a fiber: its head and pieces leave from the fiber as the handler
// writes them, while the connection waits for the handler to end.
class Connection::Streamer final : public AnswerStream {
 public:
  Streamer(Connection& connection, int version, bool keep_alive, bool head_request)
      : connection_(connection), version_(version), keep_alive_(keep_alive), head_request_(head_request) {}

  bool Begin(int status, const Headers& headers) override {
    Connection& c = connection_;
    AnswerHead head;
    head.version = version_;
    head.status = status;
    head.head_request = head_request_;
    head.streamed = true;
    // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
    head.keep_alive = keep_alive_ && version_ >= 11 && !c.client_gone_ && !c.shared_.shutting_down.load() &&
                      !HasToken(headers.Get("Connection"), "close");
    keep_alive_ = head.keep_alive;
    c.head_.clear();
    with_body_ = AppendAnswerHead(c.head_, head, headers, 0);
    return c.WriteFromFiber({asio::buffer(c.head_)}, writable_);
  }

  bool Send(std::string_view piece) override {
    if (!with_body_) return true;
    if (!chunked()) return connection_.WriteFromFiber({asio::buffer(piece.data(), piece.size())}, writable_);
    std::string& size_line = connection_.head_;
    size_line = fmt::format("{:x}\r\n", piece.size());
    return connection_.WriteFromFiber({asio::buffer(size_line), asio::buffer(piece.data(), piece.size()),
                                       asio::buffer(kCrlf.data(), kCrlf.size())},
                                      writable_);
  }

  // After the handler: the last chunk, when the body was chunked.
  std::string_view Trailer() const { return with_body_ && chunked() ? kLastChunk : std::string_view(); }
  bool keep_alive() const { return keep_alive_; }

 private:
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  bool chunked() const { return version_ >= 11; }

  Connection& connection_;
  int version_;
  bool keep_alive_;
  bool head_request_;
  bool with_body_ = false;
  // The waits for room in the socket's buffer, on a descriptor of their own: the connection's socket
  // is registered with the event loop already.
  Fiber::FdWatch writable_;
};

Connection::Connection(ConnectionShared& shared, Socket socket)
    : shared_(shared), socket_(std::move(socket)), deadline_(socket_.get_executor()) {
  ErrorCode ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatRemote(ep);
  // Answers are first written without waiting (see Write). The socket's first wait would set the mode
  // anyway: no extra system call.
  socket_.non_blocking(true, ec);
}

Connection::~Connection() = default;

Task<> Connection::Run(std::shared_ptr<Connection> self) {
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    log::Printf("http: connection {}: {}", self->remote_addr_, e.what());
  }
  self->DisarmDeadline();
  ErrorCode ignored;
  self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
  self->socket_.close(ignored);
  self->shared_.on_end(self);
}

void Connection::CloseIfIdle() {
  if (idle_) ForceClose();
}

void Connection::ForceClose() {
  closing_ = true;
  if (call_) call_->stop.request_stop();
  ErrorCode ignored;
  socket_.close(ignored);
}

Task<> Connection::Serve() {
  const RequestLimits limits{.header = shared_.options.header_limit, .body = shared_.options.body_limit};
  for (;;) {
    if (!co_await AwaitRequest()) co_return;

    // The header time counts from the request's first byte, or from the end of the previous answer
    // when the client sent it early; the body's from the end of the header. The handler has no time
    // limit.
    Request req;
    RequestReader reader(req, limits);
    Step step = co_await Advance(reader, shared_.options.header_timeout);
    if (step == Step::kHeader) {
      if (reader.expect_continue() && buffer_.size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<asio::const_buffer, 2> buffers = {asio::buffer(kContinue.data(), kContinue.size())};
        if (!co_await Write(buffers)) co_return;
      }
      step = co_await Advance(reader, shared_.options.body_timeout);
    }
    if (step == Step::kRefuse) {
      co_await Refuse(reader.refusal_status(), reader.refusal_body());
      co_return;
    }
    if (step != Step::kDone || closing_) co_return;

    req.remote_addr = remote_addr_;
    ResponseWriter w;
    std::optional<Streamer> streamer;
    if (shared_.router.Classify(req) == Dispatch::kInline) {
      try {
        shared_.router.Serve(w, req);
      } catch (...) {
        log::Printf("http: panic serving {}: {}", remote_addr_, ExceptionText(std::current_exception()));
        co_return;
      }
    } else {
      streamer.emplace(*this, reader.version(), reader.keep_alive(), req.method == "HEAD");
      w.set_stream(&*streamer);
      co_await HandleInFiber(w, req);
    }
    if (closing_) co_return;
    if (w.streaming()) {
      if (w.stream_broken()) co_return;
      std::string_view trailer = streamer->Trailer();
      std::array<asio::const_buffer, 2> buffers = {asio::buffer(trailer.data(), trailer.size())};
      if (!co_await Write(buffers) || !streamer->keep_alive() || client_gone_) co_return;
      continue;
    }

    AnswerHead head;
    head.version = reader.version();
    head.status = w.status() == 0 ? 200 : w.status();
    head.head_request = req.method == "HEAD";
    head.keep_alive = reader.keep_alive() && !client_gone_ && !shared_.shutting_down.load() &&
                      !HasToken(w.header().Get("Connection"), "close");
    head_.clear();
    bool with_body = AppendAnswerHead(head_, head, w.header(), w.body().size());
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_),
                                                 asio::buffer(w.body().data(), with_body ? w.body().size() : 0)};
    if (!co_await Write(buffers) || !head.keep_alive) co_return;
  }
}

// Waits for the first bytes of the next request under the idle time limit; false when the
// connection is to end instead. Between requests of a keep-alive connection the wait is a read into
// the buffer of the previous request, kept when it is small: a read that leaves it unfilled tells
// the event loop that the socket is drained, so the next wait costs no system call until the client
// sends again. A new connection, or one whose large buffer was just freed, waits without a buffer.
Task<bool> Connection::AwaitRequest() {
  if (buffer_.size() > 0) co_return true;  // sent early, read while the previous request ran
  if (shared_.shutting_down.load() || closing_ || at_end_) co_return false;
  if (buffer_.capacity() > kIdleKeep) buffer_.shrink_to_fit();
  if (head_.capacity() > kIdleKeep) std::string().swap(head_);

  // Shutdown may close the connection meanwhile.
  idle_ = true;
  ArmDeadline(shared_.options.idle_timeout);
  std::size_t n = 0;
  if (buffer_.capacity() == 0) {
    ErrorCode ec;
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
    if (!ec && !closing_ && !timed_out_) n = co_await ReadSome();
  } else {
    n = co_await ReadSome();
  }
  DisarmDeadline();
  idle_ = false;
  co_return n > 0 && !closing_ && !timed_out_;
}

// Feeds the reader what the buffer holds, reading more until it has a result. The reads wait under
// `limit` (0: none), which starts with the first read: bytes already in need no timer, and the
// whole head of nearly every request comes with the read that ended the wait for it.
// The feed stays written out in the loop: with the feed moved into a helper, the sanitizer build of
// GCC 12 started this coroutine from a frame its ramp had not filled (SIGILL on the first request).
Task<Step> Connection::Advance(RequestReader& reader, std::chrono::nanoseconds limit) {
  bool timed = false;
  Step step = Step::kMore;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(reader.Feed(data));
    step = reader.step();
    if (step != Step::kMore) break;
    if (!timed && limit.count() > 0) {
      ArmDeadline(limit);
      timed = true;
    }
    if (co_await ReadSome() == 0) {
      if (!at_end_ || timed_out_ || closing_) {
        step = Step::kEnd;
        break;
      }
      reader.FeedEnd();
      step = reader.step();
      break;
    }
  }
  if (timed) DisarmDeadline();
  co_return step;
}

// Appends what the socket has to the buffer; 0 at the end of the stream (then `at_end_`), on an
// error, on the time limit or when the connection is closed.
Task<std::size_t> Connection::ReadSome() {
  ErrorCode ec;
  auto space = buffer_.prepare(ReadSize());
  std::size_t n = co_await socket_.async_read_some(space, asio::redirect_error(kAwait, ec));
  buffer_.commit(n);
  if (ec == asio::error::eof) at_end_ = true;
  co_return ec ? 0 : n;
}

// Writes all of `buffers`; false when the connection is to end. Nearly every answer fits the socket's
// buffer and leaves in one system call without a timer; only the rest of one that does not waits, under
// the write time limit, which has started with the bytes just written.
Task<bool> Connection::Write(std::array<asio::const_buffer, 2> buffers) {
  ErrorCode ec;
  std::size_t left = asio::buffer_size(buffers);
  std::size_t n = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (n == left) co_return true;
  for (auto& b : buffers) {
    std::size_t sent = std::min(n, b.size());
    b += sent;
    n -= sent;
  }
  ArmDeadline(shared_.options.write_timeout);
  co_await asio::async_write(socket_, buffers, asio::redirect_error(kAwait, ec));
  DisarmDeadline();
  co_return !ec && !timed_out_ && !closing_;
}

// Write for a handler's fiber, while the connection waits for the handler: the same first write
// without waiting, then waits for the socket, each piece under the write time limit; false when the
// connection is to end.
bool Connection::WriteFromFiber(std::array<asio::const_buffer, 3> buffers, Fiber::FdWatch& writable) {
  std::optional<Fiber::Clock::time_point> until;
  if (shared_.options.write_timeout.count() > 0) until = Fiber::Clock::now() + shared_.options.write_timeout;
  std::stop_token stop = call_ ? call_->stop.get_token() : std::stop_token();
  for (;;) {
    if (closing_ || client_gone_) return false;
    ErrorCode ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
    for (auto& b : buffers) {
      std::size_t sent = std::min(n, b.size());
      b += sent;
      n -= sent;
    }
    if (asio::buffer_size(buffers) == 0) return true;
    if (writable.Wait(socket_.native_handle(), true, until, stop) != Fiber::Wake::kReady) return false;
  }
}

std::size_t Connection::ReadSize() const {
  return std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), kMinRead, kMaxRead);
}

// Closes the socket's pending read or wait when `limit` passes (0: no limit). Rounds tell a
// deadline that fired just as its wait ended from the current one.
void Connection::ArmDeadline(std::chrono::nanoseconds limit) {
  ++deadline_round_;
  if (limit.count() <= 0) return;
  deadline_.expires_after(limit);
  auto on_deadline = [self = shared_from_this(), round = deadline_round_](const ErrorCode& ec) {
    if (ec || round != self->deadline_round_) return;
    self->timed_out_ = true;
    ErrorCode ignored;
    self->socket_.cancel(ignored);
  };
  deadline_.async_wait(std::move(on_deadline));
}

void Connection::DisarmDeadline() {
  ++deadline_round_;
  deadline_.cancel();
}

// Runs the handler in a fiber on this thread, where it may wait. Meanwhile the connection watches its
// socket, to stop the request's context when the client goes away.
Task<> Connection::HandleInFiber(ResponseWriter& w, Request& req) {
  auto call = std::make_shared<HandlerCall>(socket_.get_executor());
  // The wait shares the call's allocation and lifetime.
  req.ctx = Context(call->stop.get_token()).WithDatabaseWait(std::shared_ptr<DatabaseWait>(call, &call->database_wait));
  call_ = call;
  if (shared_.closed.load()) call->stop.request_stop();

  Router* router = &shared_.router;
  HandlerCall* raw_call = call.get();
  auto serve = [router, raw_call, &w, &req] {
    try {
      router->Serve(w, req);
    } catch (...) {
      raw_call->panic = std::current_exception();
    }
  };
  // The fiber ends on this thread; the call outlives it (the coroutine below holds it).
  auto body = [serve, raw_call] {
    serve();
    raw_call->done = true;
    raw_call->done_event.cancel();
  };
  call->fiber = std::make_unique<Fiber>(socket_.get_executor(), std::move(body));
  call->fiber->Resume();

  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  if (!call->done) {
    // A database-only handler mostly ends within milliseconds; its client is watched only when it
    // takes longer, as arming the watch costs a system call.
    call->done_event.expires_after(kFiberWatchDelay);
    co_await call->done_event.async_wait(token);
    call->done_event.expires_at(Timer::time_point::max());
  }
  if (!call->done) {
    Watch(call);
    while (!call->done) {
      co_await call->done_event.async_wait(token);
    }
    if (watching_) {
      // End the watch and wait for its last read: it may still add bytes to the buffer.
      ErrorCode ignored;
      socket_.cancel(ignored);
      while (watching_) {
        co_await call->done_event.async_wait(token);
      }
    }
  }
  call_.reset();
  call->fiber.reset();
  if (call->panic) {
    log::Printf("http: panic serving {}: {}", remote_addr_, ExceptionText(call->panic));
    closing_ = true;
  }
}

// While a handler runs, the connection reads on: the end of the stream or an error means the
// client has gone, and its request's context is stopped so that outbound calls end early. Bytes of
// a next request (pipelining) are kept for after the answer, up to what one request may take.
void Connection::Watch(const std::shared_ptr<HandlerCall>& call) {
  if (at_end_ || buffer_.size() >= shared_.options.header_limit + shared_.options.body_limit) return;
  watching_ = true;
  auto handler = [self = shared_from_this(), call](const ErrorCode& ec, std::size_t n) {
    self->OnWatchRead(call, ec, n);
  };
  socket_.async_read_some(buffer_.prepare(ReadSize()), std::move(handler));
}

void Connection::OnWatchRead(const std::shared_ptr<HandlerCall>& call, const ErrorCode& ec, std::size_t n) {
  buffer_.commit(n);
  watching_ = false;
  if (!ec && !call->done) {
    Watch(call);
    return;
  }
  if (ec && ec != asio::error::operation_aborted) {
    at_end_ = ec == asio::error::eof;
    client_gone_ = true;
    call->stop.request_stop();
  }
  if (call->done) call->done_event.cancel();  // HandleInFiber waits for the watch to end
}

// Answers a request the router never sees, then closes: our side first, then whatever the client
// still sends is read and dropped for a moment, so that the answer is not lost to a reset.
Task<> Connection::Refuse(std::string_view status, std::string_view body) {
  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  std::string text = ClosingAnswer(status, body);
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(text)};
  if (!co_await Write(buffers)) co_return;
  socket_.shutdown(tcp::socket::shutdown_send, ec);

  Timer limit(socket_.get_executor());
  limit.expires_after(std::chrono::milliseconds(500));
  auto on_limit = [self = shared_from_this()](const ErrorCode& e) {
    if (!e) {
      ErrorCode ignored;
      self->socket_.cancel(ignored);
    }
  };
  limit.async_wait(std::move(on_limit));
  std::array<char, 4096> scratch;
  for (;;) {
    co_await socket_.async_read_some(asio::buffer(scratch), token);
    if (ec || closing_) break;
  }
  limit.cancel();
}

}  // namespace platform::http
