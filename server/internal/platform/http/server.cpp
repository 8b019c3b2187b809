/*
 * Listens on one TCP port and spreads accepted connections over several io_contexts, each run by a
 * single thread. ListenAndServe binds, starts the threads, spawns the accept coroutine on the
 * first context and blocks until that coroutine ends. Shutdown and Close set their flags first,
 * then post the real work to the executor that owns the acceptor or the connection. The set of
 * live connections and the accepting flag, under one mutex and condition variable, tell waiting
 * threads when all has drained, which the destructor needs before it stops the contexts.
 */
#include "platform/http/server.hpp"

#include <sched.h>

// Boost 1.74's awaitable header needs <utility> first.
#include <utility>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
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
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http/connection.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

constexpr asio::use_awaitable_t<Executor> kAwait{};

// A failed accept is tried again after a pause: doubling from the first value up to the second.
// Out of descriptors, the pause stays short, so that the server takes connections again soon
// after some close.
constexpr auto kAcceptPause = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);
constexpr auto kOutOfDescriptorsPauseMax = std::chrono::milliseconds(100);

// Two limits can run out: no_descriptors is EMFILE, that of this process; ENFILE is that of the
// whole system.
bool OutOfDescriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

// from_chars must consume the whole string, so "80x" is an unknown port, while "-1" and "70000"
// parse and then fail the range check. The range lets ListenAndServe narrow the value to unsigned
// short without loss.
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
  if (!s.empty()) s[0] = text::ToLower(s[0]);
  return s;
}

}  // namespace

// The server itself; the header keeps its members out of sight.
struct Server::Impl {
  // options_ must stay declared before shared_, which is built from it. No thread runs the
  // contexts until ListenAndServe; the hint of 1 tells asio that one thread runs each.
  Impl(ServerOptions options, Router& router)
      : options_(std::move(options)),
        shared_(options_, router, [this](const std::shared_ptr<Connection>& c) { Remove(c); }) {
    int n = IoThreads(options_);
    for (int i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }

  ~Impl();

  Error ListenAndServe();
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  Status Close();
  int port() const { return port_.load(); }

 private:
  // One socket thread per core this process may run on: a process pinned to a few cores (taskset, a
  // container's cpuset) would otherwise run one per core of the machine and make them take turns.
  static int IoThreads(const ServerOptions& o) {
    if (o.io_threads > 0) return o.io_threads;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    if (conns_.empty()) cv_.notify_all();
  }
  Task<> AcceptLoop();
  void StartThreads();
  void StopAccepting();
  template <class F>
  void ForEachConnection(F f);

  const ServerOptions options_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  ConnectionShared shared_;
  // Guards conns_, accepting_ and the setting of acceptor_. cv_ signals two events, no connections
  // left and accepting over, so each waiter tests its own condition.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::unique_ptr<Acceptor> acceptor_;  // on the first context
  bool accepting_ = false;
  std::size_t next_context_ = 0;  // accept loop only
  std::vector<std::thread> threads_;
  // Keeps run_one waiting on an idle context instead of returning 0, which would end the thread.
  std::vector<asio::executor_work_guard<Executor>> work_;
  std::atomic<int> port_{0};
};

Server::Impl::~Impl() {
  Status ignored = Close();
  {
    // The contexts must still run here: the closes that Close posted finish on their threads.
    // Stopping them first could leave this wait without end.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return conns_.empty() && !accepting_; });
  }
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

void Server::Impl::StartThreads() {
  for (auto& c : contexts_) {
    work_.emplace_back(c->get_executor());
    asio::io_context* ctx = c.get();
    // Request log lines of one turn (the handlers ready at one wake-up) leave in one write, before
    // the thread waits again.
    threads_.emplace_back([ctx] {
      log::StdoutBatch batch;
      while (ctx->run_one() > 0) {
        ctx->poll();
        batch.Flush();
      }
    });
  }
}

Error Server::Impl::ListenAndServe() {
  Error server_closed("http: Server closed");
  if (shared_.shutting_down.load()) return server_closed;
  auto port = ParsePort(options_.port);
  if (!port.ok()) return port.error();

  Acceptor acceptor(contexts_[0]->get_executor());
  ErrorCode ec;
  tcp::endpoint endpoint;
  if (options_.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(*port));
    // One IPv6 socket with v6_only off takes IPv4 clients too. If it can't be opened or set so, an
    // IPv4 socket and endpoint replace it.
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
    // Only literal addresses are parsed, with no name lookup: "localhost" ends in the error below.
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return Error(fmt::format("listen tcp: lookup {}: no such host", options_.host));
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(*port));
    acceptor.open(endpoint.protocol(), ec);
  }
  std::string where = fmt::format("{}:{}", options_.host, options_.port);
  if (ec) return Error(fmt::format("listen tcp {}: socket: {}", where, LowerFirst(ec.message())));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(fmt::format("listen tcp {}: bind: {}", where, LowerFirst(ec.message())));
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return Error(fmt::format("listen tcp {}: listen: {}", where, LowerFirst(ec.message())));
  port_ = acceptor.local_endpoint().port();

  {
    std::lock_guard lock(mu_);
    // Shutdown and Close set the flag before StopAccepting takes mu_, so either the flag is seen
    // here or StopAccepting finds acceptor_ set. As acceptor_ is never cleared, a second call ends
    // here as well.
    if (shared_.shutting_down.load() || acceptor_) return server_closed;
    acceptor_ = std::make_unique<Acceptor>(std::move(acceptor));
    accepting_ = true;
    if (threads_.empty()) StartThreads();
  }
  if (options_.on_listening) options_.on_listening(port_.load());
  asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), asio::detached);

  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !accepting_; });
  return server_closed;
}

Task<> Server::Impl::AcceptLoop() {
  ErrorCode ec;
  // Errors land in ec instead of being thrown; each co_await with this token overwrites it.
  auto token = asio::redirect_error(kAwait, ec);
  std::chrono::milliseconds pause{0};
  for (;;) {
    // With two contexts the turns go 0, 1, 0, 1; a failed accept uses up a turn as well. The
    // socket belongs to its context from the start, so its later work runs on that thread.
    asio::io_context& ctx = *contexts_[next_context_++ % contexts_.size()];
    Socket socket(ctx.get_executor());
    co_await acceptor_->async_accept(socket, token);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open() || shared_.shutting_down.load()) break;
      // The connection waits in the listen queue meanwhile; the listener is kept.
      auto most = OutOfDescriptors(ec) ? kOutOfDescriptorsPauseMax : kAcceptPauseMax;
      // Repeated failures wait 5, 10, 20 and so on to 640, then 1000 ms; out of descriptors, 5,
      // 10, 20, 40, 80, then 100. A stop during the pause is noticed after it, when accepting on
      // the closed acceptor fails.
      pause = std::min(pause.count() == 0 ? kAcceptPause : pause * 2, most);
      Timer timer(acceptor_->get_executor());
      timer.expires_after(pause);
      co_await timer.async_wait(token);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(shared_, std::move(socket));
    {
      std::lock_guard lock(mu_);
      // Checked under mu_, so a connection is either dropped here or in conns_ before
      // ForEachConnection copies the set.
      if (shared_.shutting_down.load()) continue;  // conn closes its socket as it goes
      conns_.insert(conn);
    }
    asio::co_spawn(conn->executor(), Connection::Run(conn), asio::detached);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

// Closing aborts the pending accept, which ends AcceptLoop. It is posted because that loop uses
// the acceptor on its own thread; the raw pointer stays valid, as acceptor_ lives until the
// destructor has joined the threads.
void Server::Impl::StopAccepting() {
  std::lock_guard lock(mu_);
  if (!acceptor_) return;
  Acceptor* acceptor = acceptor_.get();
  asio::post(acceptor->get_executor(), [acceptor] {
    ErrorCode ignored;
    acceptor->close(ignored);
  });
}

// Works on a copy, whose shared pointers keep each connection alive until its posted call has run
// on that connection's executor.
template <class F>
void Server::Impl::ForEachConnection(F f) {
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

// A deadline already past still succeeds when no connection is left, as the condition is tested
// before giving up.
Status Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  shared_.shutting_down = true;
  StopAccepting();
  ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return conns_.empty(); })) {
    return Error("context deadline exceeded");
  }
  return {};
}

// Returns without waiting for the posted closes; the destructor does the waiting.
Status Server::Impl::Close() {
  shared_.shutting_down = true;
  shared_.closed = true;
  StopAccepting();
  ForEachConnection([](Connection& c) { c.ForceClose(); });
  return {};
}

Server::Server(ServerOptions options, Router& router) : impl_(std::make_unique<Impl>(std::move(options), router)) {}
Server::~Server() = default;
Error Server::ListenAndServe() { return impl_->ListenAndServe(); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }
Status Server::Close() { return impl_->Close(); }
int Server::port() const { return impl_->port(); }

}  // namespace platform::http
