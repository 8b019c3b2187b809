#include "platform/pg/pool.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/fiber.hpp"
#include "platform/pg/db_logger.hpp"

namespace platform::pg {
namespace {

using Clock = std::chrono::steady_clock;

// A connection back in the pool for less than this is reused without the liveness check (a system
// call): under load connections come back within microseconds, and a server that ended the session
// in so short a window fails one statement, as it would if it ended it a moment later.
constexpr auto kRecentlyUsed = std::chrono::milliseconds(10);

// How often the oldest waiter for a connection may see a younger one served first (see Release).
constexpr int kMaxPassOver = 16;

// Requests in flight on one shared connection at most; beyond that a fiber waits for a connection.
constexpr int kMaxInFlight = 8;

}  // namespace

// ---- leases ----

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Pool::Lease::~Lease() { Return(); }

void Pool::Lease::Return() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->Release(std::move(conn_));
}

// ---- pool ----

Pool::Pool(Options options) : options_(std::move(options)) {
  if (options_.max_connections < 1) options_.max_connections = 1;
  if (!options_.clock) options_.clock = [] { return Clock::now(); };
  schema_version_.store(options_.schema_version);
}

Pool::~Pool() = default;

int Pool::open_connections() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::waiting() {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  return {.open = open_,
          .idle = static_cast<int>(idle_.size()),
          .waiting = static_cast<int>(waiters_.size()),
          .waits = waits_,
          .wait_time = wait_time_};
}

// What a caller of Take is given: an idle connection, or leave to open one (a place counted in open_).
struct Pool::Grant {
  std::unique_ptr<Connection> conn;
  bool open_new = false;
  bool any() const { return conn != nullptr || open_new; }
};

// A caller queued for a connection. Release fills `grant` under the lock, then rings its alarm.
struct Pool::Waiter {
  const void* home = nullptr;  // Fiber::Home() of the waiting fiber
  int passed_over = 0;         // times a younger waiter was served first
  Grant grant;
  Fiber::Alarm alarm;
  std::list<Waiter*>::iterator place;    // in waiters_
  std::list<Waiter*>::iterator at_home;  // in waiters_at_home_[home]
};

// The limit, less what the caller's request has already waited on the database.
Context Pool::Bounded(const Context& ctx) const {
  if (options_.statement_timeout.count() <= 0) return ctx;
  std::chrono::nanoseconds limit = options_.statement_timeout;
  if (const DatabaseWait* wait = ctx.database_wait().get()) {
    limit -= std::min(limit, std::chrono::nanoseconds(wait->spent_ns.load(std::memory_order_relaxed)));
  }
  return ctx.WithTimeout(limit);
}

namespace {

void Spend(const Context& ctx, std::chrono::nanoseconds elapsed) {
  if (DatabaseWait* wait = ctx.database_wait().get()) {
    wait->spent_ns.fetch_add(elapsed.count(), std::memory_order_relaxed);
  }
}

}  // namespace

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  return Obtain(Bounded(ctx), true, nullptr);
}

// Acquire; without `wait`, a caller that would have to queue gets nothing and learns so from
// `would_wait`.
Result<Pool::Lease> Pool::Obtain(const Context& ctx, bool wait, bool* would_wait) {
  if (would_wait != nullptr) *would_wait = false;
  for (;;) {
    Error error;
    Grant grant = Take(ctx, error, wait);
    if (!grant.any()) {
      bool turned_away = !wait && error.message().empty();  // it would have had to queue
      if (would_wait != nullptr) *would_wait = turned_away;
      return turned_away ? Error("no free connection") : error;
    }
    // From here the connection, or the place to open one, is given back however this call ends.
    Lease lease(this, std::move(grant.conn));
    if (ctx.Done()) return ContextError(ctx);  // stopped while it waited its turn
    if (!grant.open_new) {
      if (options_.clock() - lease->released < kRecentlyUsed || lease->StillAlive()) {
        lease->UseSchemaVersion(schema_version_.load(std::memory_order_relaxed));
        return lease;
      }
      lease->Retire();  // its place passes to the next waiter, or to this caller's retry
      continue;
    }
    lease.conn_ = std::make_unique<Connection>(connecting_, cancelling_, options_.prepared_statements,
                                               schema_version_.load(std::memory_order_relaxed));
    Status st = lease->Connect(ctx, options_.conninfo);
    if (!st.ok()) return st.error();
    return lease;
  }
}

Pool::Grant Pool::Take(const Context& ctx, Error& error, bool wait) {
  std::unique_lock lock(mu_);
  if (ctx.Done()) {
    error = ContextError(ctx);
    return {};
  }
  if (!idle_.empty()) {
    // A fiber prefers a connection its own event loop already watches.
    auto pick = idle_.end() - 1;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->WatchedHere()) {
        pick = std::prev(it.base());
        break;
      }
    }
    Grant grant;
    grant.conn = std::move(*pick);
    idle_.erase(pick);
    return grant;
  }
  if (open_ < options_.max_connections && waiters_.empty()) {
    ++open_;
    return Grant{nullptr, true};
  }
  if (!wait) return {};
  return AwaitTurn(ctx, lock, error);
}

// Queues the caller behind earlier ones, so that nobody starves under load.
Pool::Grant Pool::AwaitTurn(const Context& ctx, std::unique_lock<std::mutex>& lock, Error& error) {
  Waiter waiter;
  waiter.home = Fiber::Home();
  Enqueue(waiter);
  auto queued_at = Clock::now();
  struct Timed {  // the lock is held again whenever this returns
    Pool& pool;
    Clock::time_point since;
    ~Timed() {
      ++pool.waits_;
      pool.wait_time_ += Clock::now() - since;
    }
  } timed{*this, queued_at};
  waiter.alarm = Fiber::NewAlarm();
  lock.unlock();
  Fiber::Sleep(waiter.alarm, ctx.deadline(), ctx.stop_token());
  lock.lock();
  if (waiter.grant.any()) return std::move(waiter.grant);  // Release already took it off the queue
  Unqueue(waiter);
  error = ContextError(ctx);
  return {};
}

void Pool::Enqueue(Waiter& waiter) {
  waiter.place = waiters_.insert(waiters_.end(), &waiter);
  std::list<Waiter*>& local = waiters_at_home_[waiter.home];
  waiter.at_home = local.insert(local.end(), &waiter);
  ++waiter_count_;
}

void Pool::Unqueue(Waiter& waiter) {
  waiters_at_home_[waiter.home].erase(waiter.at_home);
  waiters_.erase(waiter.place);
  --waiter_count_;
}

// Gives a connection back; a broken one, or none, gives back its place.
void Pool::Release(std::unique_ptr<Connection> conn) {
  bool keep = conn && conn->Usable();
  if (keep) {
    conn->released = options_.clock();
  } else {
    conn.reset();  // closes outside the lock
  }
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    return;
  }
  // The oldest waiter gets the connection, or its place when it was dropped; but a fiber of the
  // releasing thread goes first, a bounded number of times, so that the connection stays with one
  // event loop (no cross-thread wake-up, no moving its socket's registration). The waiter is woken
  // under the lock: once the lock is free it may return and its Waiter is gone.
  Waiter* waiter = waiters_.front();
  const void* home = Fiber::Home();
  if (waiter->home != home && waiter->passed_over < kMaxPassOver) {
    if (auto local = waiters_at_home_.find(home); local != waiters_at_home_.end() && !local->second.empty()) {
      ++waiter->passed_over;
      waiter = local->second.front();
    }
  }
  Unqueue(*waiter);
  if (keep) {
    waiter->grant.conn = std::move(conn);
  } else {
    waiter->grant.open_new = true;
  }
  waiter->alarm.Ring();
}

Status Pool::Ping(const Context& caller) {
  const Context ctx = Bounded(caller);
  Result<Lease> lease = Obtain(ctx, true, nullptr);
  if (!lease.ok()) return lease.error();
  Result<Rows> rows = lease.value()->RunSimple(ctx, "SELECT 1");
  if (!rows.ok()) return rows.error();
  return Status();
}

Context Pool::QueueRead(const Context& ctx, std::string sql, std::vector<Param> params) {
  std::shared_ptr<ReadAhead> reads = ctx.read_ahead();
  if (!reads) reads = std::make_shared<ReadAhead>();
  reads->reads.push_back(ReadAhead::Read{std::move(sql), std::move(params), false, std::nullopt});
  return ctx.WithReadAhead(std::move(reads));
}

// ---- shared pipelines ----

// A connection held by one thread's fibers while they have statements in flight on it.
struct Pool::Pipeline {
  Pool* pool;
  Lease lease;
  int users = 0;  // fibers with a statement sent on it and not yet back
};

// Fibers never move between threads, so each thread keeps its own list and needs no lock for it.
std::vector<std::unique_ptr<Pool::Pipeline>>& Pool::ThreadPipelines() {
  thread_local std::vector<std::unique_ptr<Pipeline>> pipelines;
  return pipelines;
}

// The least busy connection of this thread that takes one more request, if any. None while callers
// queue for a connection: the thread's connections then drain and go back to them, so no thread keeps
// them all.
Pool::Pipeline* Pool::Joinable() {
  if (waiter_count_.load(std::memory_order_relaxed) > 0) return nullptr;
  Pipeline* best = nullptr;
  for (const auto& p : ThreadPipelines()) {
    if (p->pool != this || !p->lease->Usable() || p->lease->in_flight() >= kMaxInFlight) continue;
    if (best == nullptr || p->lease->in_flight() < best->lease->in_flight()) best = p.get();
  }
  return best;
}

Pool::Pipeline* Pool::Hold(Lease lease) {
  auto& pipelines = ThreadPipelines();
  pipelines.push_back(std::make_unique<Pipeline>(Pipeline{this, std::move(lease), 0}));
  return pipelines.back().get();
}

// The last fiber out gives the connection back.
void Pool::LetGo(Pipeline* pipeline) {
  pipeline->lease->EndPipeline();
  auto& pipelines = ThreadPipelines();
  std::erase_if(pipelines, [pipeline](const auto& p) { return p.get() == pipeline; });
}

Result<Rows> Pool::RunShared(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                             const std::vector<ReadAhead::Read*>& reads) {
  Pipeline* pipeline = Joinable();
  bool would_wait = false;
  // A connection of its own first: requests share one only when every connection is busy.
  Result<Lease> lease = Obtain(ctx, pipeline == nullptr, &would_wait);
  if (!would_wait) {
    if (!lease.ok()) return lease.error();
    pipeline = Hold(std::move(lease).value());
  } else if (ctx.Done()) {
    return ContextError(ctx);
  }
  ++pipeline->users;
  Connection& conn = *pipeline->lease;
  Result<Connection::BatchPtr> batch = conn.Send(sql, params, ctx.read_ahead(), reads);
  Result<Rows> result = batch.ok() ? conn.Collect(ctx, batch.value()) : Result<Rows>(batch.error());
  if (--pipeline->users == 0) LetGo(pipeline);
  return result;
}

Result<Rows> Pool::Run(const Context& caller, std::string_view sql, const std::vector<Param>& params) {
  const Context ctx = Bounded(caller);
  std::vector<ReadAhead::Read*> unsent;
  if (ReadAhead* ahead = ctx.read_ahead().get()) {
    if (std::optional<Rows> rows = ahead->Take(sql, params)) return std::move(*rows);
    unsent = ahead->ToSendWith(sql, params);
  }
  return RunShared(ctx, sql, params, unsent);
}

void Pool::Report(const SourceLocation& where, std::string_view sql, std::chrono::nanoseconds elapsed,
                  const Result<Rows>& result) {
  if (!result.ok()) {
    LogStatementError(where, result.error().message(), elapsed, 0, sql);
  } else if (options_.slow_threshold.count() > 0 && elapsed > options_.slow_threshold) {
    const Rows& rows = result.value();
    std::int64_t count = rows.size() > 0 ? rows.size() : rows.affected();
    LogSlowStatement(where, options_.slow_threshold, elapsed, count, sql);
  }
}

Result<Rows> Pool::Exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                        SourceLocation where) {
  auto start = options_.clock();
  Result<Rows> result = Run(ctx, sql, params);
  const auto elapsed = options_.clock() - start;
  Spend(ctx, elapsed);
  Report(where, sql, elapsed, result);
  return result;
}

Result<Rows> Pool::QueryFirst(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                              SourceLocation where) {
  auto start = options_.clock();
  Result<Rows> result = Run(ctx, sql, params);
  const auto elapsed = options_.clock() - start;
  Spend(ctx, elapsed);
  if (result.ok() && result.value().empty()) result = Error("record not found", kNotFound);
  Report(where, sql, elapsed, result);
  return result;
}

}  // namespace platform::pg
