#include "platform/http/server.hpp"

// Boost 1.74's awaitable header needs <utility> first.
#include <utility>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/http/handler_pool.hpp"
#include "platform/log.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// One io_context per socket thread, each connection bound to one of them: its coroutine, its
// socket watch and the "handler done" event from the pool then never run at the same time, and a
// request on the inline path never crosses threads (no wake-ups, no locks shared between threads).
using Executor = asio::io_context::executor_type;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kAwait{};
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Executor>;

// How long a handler in a fiber runs before the connection starts watching for its client leaving.
constexpr auto kFiberWatchDelay = std::chrono::milliseconds(50);

constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasTokenFold(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendInt(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view DateValue() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return text;
}

// Header names go out in canonical form (Content-Type), sorted by that form; repeated names keep
// their order.
char CanonicalAt(std::string_view name, std::size_t i) {
  return (i == 0 || name[i - 1] == '-') ? Upper(name[i]) : Lower(name[i]);
}

bool CanonicalLess(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = CanonicalAt(a, i);
    char y = CanonicalAt(b, i);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool SkippedResponseHeader(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

struct Head {
  int version = 11;  // of the request; the answer uses the same
  int status = 200;
  bool keep_alive = true;
  bool head_request = false;
};

// Status line and header block of an answer; returns whether a body goes with it.
bool AppendHead(std::string& out, const Head& h, const Headers& headers, std::size_t body_size) {
  out.append(h.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendInt(out, static_cast<std::uint64_t>(h.status));
  out.push_back(' ');
  std::string_view reason = StatusText(h.status);
  if (reason.empty()) {
    out.append("status code ");
    AppendInt(out, static_cast<std::uint64_t>(h.status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  const auto& lines = headers.lines();
  std::array<const std::pair<std::string, std::string>*, 32> small;
  std::vector<const std::pair<std::string, std::string>*> large;
  const std::pair<std::string, std::string>** sorted = small.data();
  if (lines.size() > small.size()) {
    large.resize(lines.size());
    sorted = large.data();
  }
  std::size_t n = 0;
  bool has_date = false;
  for (const auto& line : lines) {
    if (SkippedResponseHeader(line.first)) continue;
    has_date = has_date || EqualFold(line.first, "Date");
    // Insertion sort: a handful of lines, stable for repeated names.
    std::size_t j = n++;
    while (j > 0 && CanonicalLess(line.first, sorted[j - 1]->first)) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = &line;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = sorted[i]->first;
    for (std::size_t k = 0; k < name.size(); ++k) out.push_back(CanonicalAt(name, k));
    out.append(": ").append(sorted[i]->second).append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(DateValue()).append("\r\n");
  bool body_allowed = !(h.status >= 100 && h.status < 200) && h.status != 204 && h.status != 304;
  if (body_allowed && (!h.head_request || body_size > 0)) {
    out.append("Content-Length: ");
    AppendInt(out, body_size);
    out.append("\r\n");
  }
  if (!h.keep_alive && h.version >= 11) {
    out.append("Connection: close\r\n");
  } else if (h.keep_alive && h.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return body_allowed && !h.head_request;
}

// Fills a Request straight from Beast's parser callbacks (no intermediate header container).
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}

  int version = 11;
  int host_lines = 0;
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       ErrorCode&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version = v;
    r_.proto = v == 11 ? std::string("HTTP/1.1") : fmt::format("HTTP/{}.{}", v / 10, v % 10);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, ErrorCode&) override {
    std::string_view v(value.data(), value.size());
    r_.headers.Add(std::string_view(name.data(), name.size()), v);
    if (f == bhttp::field::host) {
      ++host_lines;
      r_.host.assign(v);
    } else if (f == bhttp::field::expect && EqualFold(v, "100-continue")) {
      expect_continue = true;
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, ErrorCode&) override {
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));  // already checked against the limit
  }
  std::size_t on_body_impl(beast::string_view body, ErrorCode&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  Request& r_;
};

// Splits the request-target into path and query; false when it is not a valid request URI.
bool SplitTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    // Absolute form: scheme "://" authority path; the authority replaces the Host header.
    auto scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : t.substr(0, scheme_end)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return false;
    }
    std::string_view rest = t.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    r.host.assign(rest.substr(0, path_start));
    t = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  auto q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) {
    r.raw_query.assign(t.substr(q + 1));
  }
  auto path = RoutingPath(raw_path);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Whether the request line in `buffer` is well formed but names an HTTP major version other than 1.
bool OtherMajorVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 8) return false;
  std::string_view v = line.substr(line.size() - 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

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

class Connection;

class Core {
 public:
  Core(ServerOptions options, Router& router)
      : options(std::move(options)),
        router(router),
        pool_(std::make_unique<HandlerPool>(static_cast<std::size_t>(std::max(1, this->options.handler_threads)))) {
    int n = IoThreads(this->options);
    for (int i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }

  ~Core();

  Error ListenAndServe();
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  Status Close();
  int port() const { return port_.load(); }

  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    if (conns_.empty()) cv_.notify_all();
  }

  HandlerPool& pool() { return *pool_; }

  const ServerOptions options;
  Router& router;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

 private:
  static int IoThreads(const ServerOptions& o) {
    if (o.io_threads > 0) return o.io_threads;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  Task<> AcceptLoop();
  void StartThreads();
  void StopAccepting();
  template <class F>
  void ForEachConnection(F f);

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<HandlerPool> pool_;  // after the contexts: its threads post to them
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::unique_ptr<Acceptor> acceptor_;  // on the first context
  bool accepting_ = false;
  std::size_t next_context_ = 0;  // accept loop only
  std::vector<std::thread> threads_;
  std::vector<asio::executor_work_guard<Executor>> work_;
  std::atomic<int> port_{0};
};

// A request handed to a fiber or to the handler pool, and the connection's view of it.
struct HandlerCall {
  explicit HandlerCall(const Executor& ex) : done_event(ex) { done_event.expires_at(Timer::time_point::max()); }
  std::stop_source stop;
  Timer done_event;  // cancelled when the handler returns
  bool done = false;  // connection's thread only
  std::exception_ptr panic;
  std::unique_ptr<Fiber> fiber;  // the fiber that runs the handler, if one does
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, Socket socket) : core_(core), socket_(std::move(socket)) {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = FormatRemote(ep);
  }

  Executor executor() { return socket_.get_executor(); }

  static Task<> Run(std::shared_ptr<Connection> self) {
    try {
      co_await self->Serve();
    } catch (const std::exception& e) {
      log::Printf("http: connection {}: {}", self->remote_addr_, e.what());
    }
    ErrorCode ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    self->core_.Remove(self);
  }

  // Both run on the connection's thread.
  void CloseIfIdle() {
    if (idle_ && buffer_.size() == 0) ForceClose();
  }
  void ForceClose() {
    closing_ = true;
    if (call_) call_->stop.request_stop();
    ErrorCode ignored;
    socket_.close(ignored);
  }

 private:
  Task<> Serve();
  Task<> HandleAside(ResponseWriter& w, Request& r, Dispatch where);
  Task<> Reject(std::string_view status_and_text);
  void Watch(const std::shared_ptr<HandlerCall>& call);
  void OnReadable(const std::shared_ptr<HandlerCall>& call, const ErrorCode& ec);

  Core& core_;
  Socket socket_;
  std::string remote_addr_;
  beast::flat_buffer buffer_;
  std::string head_;
  bool idle_ = false;     // waiting for a request, see Serve
  bool closing_ = false;  // dropped by Shutdown or Close
  std::shared_ptr<HandlerCall> call_;
};

Task<> Connection::Serve() {
  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  for (;;) {
    if (buffer_.size() == 0) {
      if (core_.shutting_down.load() || closing_) co_return;
      if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    }

    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.options.header_limit, UINT32_MAX)));
    parser.body_limit(core_.options.body_limit);
    // Idle until the first bytes of a request are in the buffer (the parser keeps an incomplete
    // header there): Shutdown may close the connection meanwhile.
    idle_ = true;
    co_await bhttp::async_read_header(socket_, buffer_, parser, token);
    idle_ = false;
    if (closing_) co_return;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await Reject("431 Request Header Fields Too Large");
      co_return;
    }
    if (ec == bhttp::error::body_limit) {
      co_await Reject("413 Request Entity Too Large");
      co_return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) co_return;
    if (ec == bhttp::error::bad_version && OtherMajorVersion(buffer_)) {
      co_await Reject("505 HTTP Version Not Supported");
      co_return;
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
      co_await Reject("400 Bad Request");
      co_return;
    }
    if (ec) co_return;

    if (parser.version / 10 != 1) {
      co_await Reject("505 HTTP Version Not Supported");
      co_return;
    }
    if (parser.version >= 11 && parser.host_lines == 0) {
      co_await Reject("400 Bad Request: missing required Host header");
      co_return;
    }
    if (parser.host_lines > 1) {
      co_await Reject("400 Bad Request: too many Host headers");
      co_return;
    }
    if (!SplitTarget(req)) {
      co_await Reject("400 Bad Request");
      co_return;
    }

    if (!parser.is_done()) {
      if (parser.expect_continue && parser.version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto continue_buffer = asio::buffer(kContinue.data(), kContinue.size());
        co_await asio::async_write(socket_, continue_buffer, token);
        if (ec) co_return;
      }
      co_await bhttp::async_read(socket_, buffer_, parser, token);
      if (closing_) co_return;
      if (ec == bhttp::error::body_limit) {
        co_await Reject("413 Request Entity Too Large");
        co_return;
      }
      if (ec && ec != bhttp::error::partial_message &&
          ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        co_await Reject("400 Bad Request");
        co_return;
      }
      if (ec) co_return;
    }

    req.remote_addr = remote_addr_;
    ResponseWriter w;
    Dispatch where = core_.router.Classify(req);
    if (where == Dispatch::kInline) {
      try {
        core_.router.Serve(w, req);
      } catch (...) {
        log::Printf("http: panic serving {}: {}", remote_addr_, ExceptionText(std::current_exception()));
        co_return;
      }
    } else {
      co_await HandleAside(w, req, where);
    }
    if (closing_) co_return;

    Head head;
    head.version = parser.version;
    head.status = w.status() == 0 ? 200 : w.status();
    head.head_request = req.method == "HEAD";
    head.keep_alive = parser.keep_alive() && !core_.shutting_down.load() &&
                      !HasTokenFold(w.header().Get("Connection"), "close");
    head_.clear();
    bool with_body = AppendHead(head_, head, w.header(), w.body().size());
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_),
                                                 asio::buffer(w.body().data(), with_body ? w.body().size() : 0)};
    co_await asio::async_write(socket_, buffers, token);
    if (ec || !head.keep_alive) co_return;
    if (head_.capacity() > 64 * 1024) head_ = std::string();
  }
}

// Runs the handler where it may wait: in a fiber on this thread, or on the handler pool. Meanwhile
// the connection watches its socket, to stop the request's context when the client goes away.
Task<> Connection::HandleAside(ResponseWriter& w, Request& req, Dispatch where) {
  auto call = std::make_shared<HandlerCall>(socket_.get_executor());
  req.ctx = Context(call->stop.get_token());
  call_ = call;
  if (core_.closed.load()) call->stop.request_stop();

  Router* router = &core_.router;
  HandlerCall* raw_call = call.get();
  auto serve = [router, raw_call, &w, &req] {
    try {
      router->Serve(w, req);
    } catch (...) {
      raw_call->panic = std::current_exception();
    }
  };
  Executor ex = socket_.get_executor();
  if (where == Dispatch::kFiber) {
    // The fiber ends on this thread; the call outlives it (the coroutine below holds it).
    auto body = [serve, raw_call] {
      serve();
      raw_call->done = true;
      raw_call->done_event.cancel();
    };
    call->fiber = std::make_unique<Fiber>(ex, std::move(body));
    call->fiber->Resume();
  } else {
    auto task = [serve, call, ex] {
      serve();
      asio::post(ex, [call] {
        call->done = true;
        call->done_event.cancel();
      });
    };
    core_.pool().Submit(std::move(task));
  }

  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  if (!call->done && where == Dispatch::kFiber) {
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
    ErrorCode ignored;
    socket_.cancel(ignored);  // ends the watch
  }
  call_.reset();
  call->fiber.reset();
  if (call->panic) {
    log::Printf("http: panic serving {}: {}", remote_addr_, ExceptionText(call->panic));
    closing_ = true;
  }
}

// While a handler runs on the pool, a readable socket with nothing to read means the client has
// gone: its request's context is stopped so that outbound calls end early.
void Connection::Watch(const std::shared_ptr<HandlerCall>& call) {
  auto self = shared_from_this();
  auto handler = [self, call](const ErrorCode& ec) { self->OnReadable(call, ec); };
  socket_.async_wait(tcp::socket::wait_read, std::move(handler));
}

void Connection::OnReadable(const std::shared_ptr<HandlerCall>& call, const ErrorCode& ec) {
  if (ec || call->done) return;
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the next request is already arriving: the client is still there
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    Watch(call);
    return;
  }
  call->stop.request_stop();
}

// Answers a request the router never sees, then closes: our side first, then whatever the client
// still sends is read and dropped for a moment, so that the answer is not lost to a reset.
Task<> Connection::Reject(std::string_view status_and_text) {
  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  std::string text = fmt::format("HTTP/1.1 {}{}{}", status_and_text, kErrorHeaders, status_and_text);
  auto out = asio::buffer(text);
  co_await asio::async_write(socket_, out, token);
  if (ec) co_return;
  socket_.shutdown(tcp::socket::shutdown_send, ec);

  Timer limit(socket_.get_executor());
  limit.expires_after(std::chrono::milliseconds(500));
  auto self = shared_from_this();
  auto on_limit = [self](const ErrorCode& e) {
    if (!e) {
      ErrorCode ignored;
      self->socket_.cancel(ignored);
    }
  };
  limit.async_wait(std::move(on_limit));
  std::array<char, 4096> scratch;
  auto scratch_buffer = asio::buffer(scratch);
  for (;;) {
    co_await socket_.async_read_some(scratch_buffer, token);
    if (ec || closing_) break;
  }
  limit.cancel();
}

Core::~Core() {
  Status ignored = Close();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return conns_.empty() && !accepting_; });
  }
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  // Pool threads may still post "done" events: join them while the contexts exist.
  pool_.reset();
}

void Core::StartThreads() {
  for (auto& c : contexts_) {
    work_.emplace_back(c->get_executor());
    asio::io_context* ctx = c.get();
    threads_.emplace_back([ctx] { ctx->run(); });
  }
}

Result<int> ParsePort(const std::string& port) {
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
  }
  if (value < 0 || value > 65535) return Error(fmt::format("listen tcp: address {}: invalid port", port));
  return value;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = Lower(s[0]);
  return s;
}

Error Core::ListenAndServe() {
  const Error server_closed("http: Server closed");
  if (shutting_down.load()) return server_closed;
  auto port = ParsePort(options.port);
  if (!port.ok()) return port.error();

  Acceptor acceptor(contexts_[0]->get_executor());
  ErrorCode ec;
  tcp::endpoint endpoint;
  if (options.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(*port));
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ErrorCode ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(*port));
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) return Error(fmt::format("listen tcp: lookup {}: no such host", options.host));
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(*port));
    acceptor.open(endpoint.protocol(), ec);
  }
  std::string where = fmt::format("{}:{}", options.host, options.port);
  if (ec) return Error(fmt::format("listen tcp {}: socket: {}", where, LowerFirst(ec.message())));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(fmt::format("listen tcp {}: bind: {}", where, LowerFirst(ec.message())));
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen tcp {}: listen: {}", where, LowerFirst(ec.message())));
  port_ = acceptor.local_endpoint().port();

  {
    std::lock_guard lock(mu_);
    if (shutting_down.load() || acceptor_) return server_closed;
    acceptor_ = std::make_unique<Acceptor>(std::move(acceptor));
    accepting_ = true;
    if (threads_.empty()) StartThreads();
  }
  if (options.on_listening) options.on_listening(port_.load());
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), asio::detached);

  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !accepting_; });
  return server_closed;
}

Task<> Core::AcceptLoop() {
  ErrorCode ec;
  auto token = asio::redirect_error(kAwait, ec);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    asio::io_context& ctx = *contexts_[next_context_++ % contexts_.size()];
    Socket socket(ctx.get_executor());
    co_await acceptor_->async_accept(socket, token);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open() || shutting_down.load()) break;
      // Out of descriptors and the like: wait and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      Timer pause(acceptor_->get_executor());
      pause.expires_after(backoff);
      co_await pause.async_wait(token);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(mu_);
      if (shutting_down.load()) continue;  // conn closes its socket as it goes
      conns_.insert(conn);
    }
    asio::co_spawn(conn->executor(), Connection::Run(conn), asio::detached);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

void Core::StopAccepting() {
  std::lock_guard lock(mu_);
  if (!acceptor_) return;
  Acceptor* acceptor = acceptor_.get();
  asio::post(acceptor->get_executor(), [acceptor] {
    ErrorCode ignored;
    acceptor->close(ignored);
  });
}

template <class F>
void Core::ForEachConnection(F f) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) {
    auto fn = [c, f] { f(*c); };
    asio::post(c->executor(), std::move(fn));
  }
}

Status Core::Shutdown(std::chrono::steady_clock::time_point deadline) {
  shutting_down = true;
  StopAccepting();
  ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return conns_.empty(); })) {
    return Error("context deadline exceeded");
  }
  return {};
}

Status Core::Close() {
  shutting_down = true;
  closed = true;
  StopAccepting();
  ForEachConnection([](Connection& c) { c.ForceClose(); });
  return {};
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, Router& router) : core(std::move(options), router) {}
  Core core;
};

Server::Server(ServerOptions options, Router& router) : impl_(std::make_unique<Impl>(std::move(options), router)) {}
Server::~Server() = default;
Error Server::ListenAndServe() { return impl_->core.ListenAndServe(); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->core.Shutdown(deadline); }
Status Server::Close() { return impl_->core.Close(); }
int Server::port() const { return impl_->core.port(); }

}  // namespace platform::http
