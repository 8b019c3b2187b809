#include "platform/pg/pool.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "platform/fiber.hpp"
#include "platform/pg/db_logger.hpp"

namespace platform::pg {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to give up on the server before its connection is dropped.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// A connection back in the pool for less than this is reused without the liveness check (a system
// call): under load connections come back within microseconds, and a server that ended the session
// in so short a window fails one statement, as it would if it ended it a moment later.
constexpr auto kRecentlyUsed = std::chrono::milliseconds(10);

// How often the oldest waiter for a connection may see a younger one served first (see Release).
constexpr int kMaxPassOver = 16;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running..."); log lines
// must not, so line breaks and the indentation after them become one space.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ' || s[i + 1] == '\n')) ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view TagOf(std::string_view sqlstate) {
  if (sqlstate == "23505") return kUniqueViolation;
  if (sqlstate == "22P02") return kInvalidText;
  if (sqlstate == "22001") return kValueTooLong;
  if (sqlstate == "42P01") return kUndefinedTable;
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P")) return kConnection;
  return kServer;
}

// "ERROR: <message> (SQLSTATE <code>)", the form Go's pgx gives server errors.
Error ServerError(const PGresult* res, PGconn* conn) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (state != nullptr && primary != nullptr) {
    return Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state), TagOf(state));
  }
  std::string text = Trim(PQresultErrorMessage(res));
  if (text.empty()) text = Trim(PQerrorMessage(conn));
  return Error(text, PQstatus(conn) == CONNECTION_OK ? kServer : kConnection);
}

Error ConnectionError(PGconn* conn) {
  std::string text = conn ? Trim(PQerrorMessage(conn)) : std::string("out of memory");
  if (text.empty()) text = "connection to the database lost";
  return Error(text, kConnection);
}

Error ContextError(const Context& ctx) {
  if (ctx.Cancelled()) return Error("timeout: context canceled", kCancelled);
  return Error("timeout: context deadline exceeded", kCancelled);
}

}  // namespace

// ---- parameters ----

Param Arg(std::string_view text) { return std::string(text); }
Param Arg(const char* text) { return std::string(text); }
Param Arg(const std::string& text) { return text; }
Param Arg(std::int64_t value) { return std::to_string(value); }
Param Arg(int value) { return std::to_string(value); }
Param Arg(double value) {
  if (std::isnan(value)) return std::string("NaN");
  if (std::isinf(value)) return std::string(value > 0 ? "Infinity" : "-Infinity");
  return fmt::format("{}", value);  // shortest form that reads back
}
Param Arg(bool value) { return std::string(value ? "true" : "false"); }
Param Arg(const Uuid& value) { return value.String(); }
Param Arg(const Time& value) { return value.PgText(); }

// ---- rows ----

Rows::Rows(PGresult* result) : result_(result, PQclear) {}

int Rows::size() const { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::column(std::string_view name) const {
  if (!result_) return -1;
  int n = PQnfields(result_.get());
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(result_.get(), i)) return i;
  }
  return -1;
}

bool Rows::IsNull(int row, int col) const { return !result_ || PQgetisnull(result_.get(), row, col) != 0; }

std::string_view Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(result_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
}

std::int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  return std::strtoll(PQgetvalue(result_.get(), row, col), nullptr, 10);
}

double Rows::Double(int row, int col) const {
  if (IsNull(row, col)) return 0;
  return std::strtod(PQgetvalue(result_.get(), row, col), nullptr);
}

bool Rows::Bool(int row, int col) const {
  std::string_view t = Text(row, col);
  return t == "t" || t == "true";
}

Time Rows::TimeAt(int row, int col) const {
  if (IsNull(row, col)) return Time();
  return Time::ParsePg(Text(row, col)).value_or(Time());
}

Uuid Rows::UuidAt(int row, int col) const {
  if (IsNull(row, col)) return Uuid();
  return Uuid::Parse(Text(row, col)).value_or(Uuid());
}

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10);
}

// ---- connections ----

struct Pool::Conn {
  PGconn* pg = nullptr;
  int wake_fd = -1;                // eventfd written by the context's stop callback (thread waits only)
  std::atomic<bool> woken{false};  // the stop callback wrote to wake_fd
  bool broken = false;
  Clock::time_point released{};  // when it last went back to the pool
  Fiber::FdWatch watch;          // the socket's registration with the event loop of the fibers that use it
  std::unordered_map<std::string, std::string> statements;  // SQL text -> prepared statement name

  Conn() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Clears a wake-up left by an earlier context, so that it cannot cancel this one's statement.
  void DrainWake() {
    if (!woken.exchange(false)) return;
    std::uint64_t n;
    while (::read(wake_fd, &n, sizeof n) > 0) {
    }
  }

  // Wakes a thread's poll when the context is stopped; a fiber's wait watches the context itself.
  struct WakeOnStop {
    Conn* conn;
    void operator()() const {
      conn->woken = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(conn->wake_fd, &one, sizeof one);
    }
  };
  using StopWatch = std::optional<std::stop_callback<WakeOnStop>>;
  void WatchStop(StopWatch& watch, const Context& ctx) {
    if (Fiber::Current() == nullptr) watch.emplace(ctx.stop_token(), WakeOnStop{this});
  }

  // Why a wait ended, in the same terms for a thread as for a fiber.
  using Wait = Fiber::Wake;

  // Waits until the socket is ready, `stop` fires or `until` passed. A fiber is suspended; a thread
  // blocks (and learns of a stop through wake_fd, see WakeOnStop).
  Wait WaitSocket(const std::stop_token& stop, bool for_write, std::optional<Clock::time_point> until) {
    if (Fiber::Current() != nullptr) {
      // While connecting, libpq may change sockets: the one-off wait registers afresh each time.
      return PQstatus(pg) == CONNECTION_OK ? watch.Wait(PQsocket(pg), for_write, until, stop)
                                           : Fiber::WaitFd(PQsocket(pg), for_write, until, stop);
    }
    pollfd fds[2] = {{PQsocket(pg), static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) return errno == EINTR ? Wait::kTimeout : Wait::kFailed;
    if (fds[1].revents != 0) return Wait::kStopped;
    if (fds[0].revents != 0) return Wait::kReady;
    return Wait::kTimeout;
  }

  // An idle connection whose server went away (terminated backend, restart) has an end of stream or a
  // closing notice waiting; reading it now keeps a dead connection from failing the next statement.
  bool StillAlive() {
    // A few rounds: the closing notice and the end of stream may need one read each.
    for (int round = 0; round < 4 && PQstatus(pg) == CONNECTION_OK; ++round) {
      pollfd fd{PQsocket(pg), POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) break;
      if (PQconsumeInput(pg) == 0) return false;
      while (PGnotify* note = PQnotifies(pg)) PQfreemem(note);
    }
    return PQstatus(pg) == CONNECTION_OK;
  }

  void SendCancel() {
    if (PGcancel* cancel = PQgetCancel(pg)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
  }

  // Collects the result of the statement just sent. Honors the context: on stop or deadline a cancel
  // request goes to the server and the connection is retired afterwards (a late cancel must never hit
  // the next statement on it).
  Result<PGresult*> Await(const Context& ctx) {
    StopWatch on_stop;
    WatchStop(on_stop, ctx);
    bool cancelled = false;
    Clock::time_point give_up{};
    PGresult* first_error = nullptr;
    PGresult* last = nullptr;
    auto finish = [&]() -> Result<PGresult*> {
      if (cancelled) {
        broken = true;
        if (first_error) PQclear(first_error);
        if (last) PQclear(last);
        return ContextError(ctx);
      }
      if (first_error) {
        if (last) PQclear(last);
        return first_error;
      }
      if (last == nullptr) return ConnectionError(pg);
      return last;
    };
    // Nothing can have arrived yet for a statement just sent: the first step is the wait.
    for (;;) {
      while (PQisBusy(pg) == 0) {
        PGresult* res = PQgetResult(pg);
        if (res == nullptr) return finish();
        ExecStatusType st = PQresultStatus(res);
        if ((st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) &&
            first_error == nullptr) {
          first_error = res;
        } else {
          if (last) PQclear(last);
          last = res;
        }
      }
      std::optional<Clock::time_point> until = cancelled ? std::optional(give_up) : ctx.deadline();
      // Once the cancel is sent, only the server's answer or the grace period ends the wait.
      Wait w = WaitSocket(cancelled ? std::stop_token() : ctx.stop_token(), false, until);
      if (w == Wait::kFailed) {
        broken = true;
        if (first_error) PQclear(first_error);
        if (last) PQclear(last);
        return ConnectionError(pg);
      }
      if (!cancelled && (w == Wait::kStopped || ctx.Done())) {
        DrainWake();
        SendCancel();
        cancelled = true;
        give_up = Clock::now() + kCancelGrace;
      } else if (cancelled && Clock::now() >= give_up) {
        broken = true;
        if (first_error) PQclear(first_error);
        if (last) PQclear(last);
        return ContextError(ctx);
      } else if (w == Wait::kStopped) {
        DrainWake();
      }
      if (PQconsumeInput(pg) == 0) {
        broken = true;
        if (first_error) PQclear(first_error);
        if (last) PQclear(last);
        return cancelled ? ContextError(ctx) : ConnectionError(pg);
      }
    }
  }

  // Runs one statement over the simple protocol (no parameters).
  Result<PGresult*> Simple(const Context& ctx, const char* sql) {
    if (PQsendQuery(pg, sql) == 0) {
      broken = true;
      return ConnectionError(pg);
    }
    return Await(ctx);
  }

  // The name of the statement prepared for `sql` on this connection, preparing it the first time.
  Result<const std::string*> PreparedName(const Context& ctx, std::string_view sql) {
    std::string key(sql);
    auto it = statements.find(key);
    if (it != statements.end()) return &it->second;
    std::string name = "s" + std::to_string(statements.size() + 1);
    if (PQsendPrepare(pg, name.c_str(), key.c_str(), 0, nullptr) == 0) {
      broken = true;
      return ConnectionError(pg);
    }
    Result<PGresult*> prepared = Await(ctx);
    if (!prepared.ok()) return prepared.error();
    Status st;
    if (PQresultStatus(prepared.value()) != PGRES_COMMAND_OK) st = ServerError(prepared.value(), pg);
    PQclear(prepared.value());
    if (!st.ok()) return st.error();
    return &statements.emplace(std::move(key), std::move(name)).first->second;
  }

  bool SendPrepared(const std::string& name, const std::vector<Param>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    lengths.reserve(params.size());
    for (const Param& p : params) {
      values.push_back(p ? p->c_str() : nullptr);
      lengths.push_back(p ? static_cast<int>(p->size()) : 0);
    }
    if (PQsendQueryPrepared(pg, name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                            nullptr, 0) == 0) {
      broken = true;
      return false;
    }
    return true;
  }

  Result<PGresult*> Prepared(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
    Result<const std::string*> name = PreparedName(ctx, sql);
    if (!name.ok()) return name.error();
    if (!SendPrepared(*name.value(), params)) return ConnectionError(pg);
    return Await(ctx);
  }

  // Runs the statement with the queued reads behind it in one pipeline: one message to the server and
  // one answer back. Reads that fail, or that cannot be prepared, are left for their owners to run.
  Result<PGresult*> PreparedWithReads(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                                      const std::vector<ReadAhead::Read*>& reads) {
    Result<const std::string*> name = PreparedName(ctx, sql);
    if (!name.ok()) return name.error();
    std::vector<std::pair<ReadAhead::Read*, const std::string*>> batch;
    for (ReadAhead::Read* read : reads) {
      read->sent = true;
      Result<const std::string*> read_name = PreparedName(ctx, read->sql);
      if (read_name.ok()) {
        batch.emplace_back(read, read_name.value());
      } else if (broken) {
        return read_name.error();
      }
    }
    if (batch.empty() || PQenterPipelineMode(pg) == 0) return Prepared(ctx, sql, params);
    bool sent = SendPrepared(*name.value(), params);
    for (auto& [read, read_name] : batch) sent = sent && SendPrepared(*read_name, read->params);
    if (!sent || PQpipelineSync(pg) == 0) {
      broken = true;
      return ConnectionError(pg);
    }
    Result<PGresult*> result = Await(ctx);
    for (auto& [read, unused] : batch) {
      if (broken) break;
      Result<PGresult*> rows = Await(ctx);
      if (rows.ok() && PQresultStatus(rows.value()) == PGRES_TUPLES_OK) {
        read->rows.emplace(rows.value());
      } else if (rows.ok()) {
        PQclear(rows.value());  // an error, or skipped after the statement's error: the owner runs it again
      }
    }
    // The Sync's own result, then out of pipeline mode; anything else leaves the session in doubt.
    if (!broken) {
      Result<PGresult*> sync = Await(ctx);
      if (!sync.ok() || PQresultStatus(sync.value()) != PGRES_PIPELINE_SYNC) broken = true;
      if (sync.ok()) PQclear(sync.value());
    }
    if (!broken && PQexitPipelineMode(pg) == 0) broken = true;
    return result;
  }

  // Opens the connection without blocking past the context's stop or deadline.
  Status Connect(const Context& ctx, const std::string& conninfo) {
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {conninfo.c_str(), nullptr};
    pg = PQconnectStartParams(keys, values, 1);
    if (pg == nullptr || PQstatus(pg) == CONNECTION_BAD) {
      broken = true;
      return ConnectionError(pg);
    }
    // Server notices (and the closing notice of a terminated idle session) are not logged.
    PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
    StopWatch on_stop;
    WatchStop(on_stop, ctx);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        broken = true;
        return ConnectionError(pg);
      }
      Wait w = WaitSocket(ctx.stop_token(), st == PGRES_POLLING_WRITING, ctx.deadline());
      if (w == Wait::kFailed) {
        broken = true;
        return ConnectionError(pg);
      }
      if (w == Wait::kStopped || ctx.Done()) {
        broken = true;
        return ContextError(ctx);
      }
      if (w == Wait::kReady) st = PQconnectPoll(pg);
    }
    // timestamptz comes back in UTC, the form Time::ParsePg reads.
    Result<PGresult*> set = Simple(ctx, "SET TimeZone TO 'UTC'");
    if (!set.ok()) {
      broken = true;
      return set.error();
    }
    Status result;
    if (PQresultStatus(set.value()) != PGRES_COMMAND_OK) {
      broken = true;
      result = ServerError(set.value(), pg);
    }
    PQclear(set.value());
    return result;
  }
};

// ---- pool ----

Pool::Pool(Options options) : options_(std::move(options)) {
  if (options_.max_connections < 1) options_.max_connections = 1;
  if (!options_.clock) options_.clock = [] { return Clock::now(); };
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

// What a caller of Take is given: an idle connection, or leave to open one (a place counted in open_).
struct Pool::Grant {
  std::unique_ptr<Conn> conn;
  bool open_new = false;
  bool any() const { return conn != nullptr || open_new; }
};

// A caller queued for a connection. Release fills `grant` under the lock, then wakes the waiter: a
// thread through its condition variable, a fiber through its alarm.
struct Pool::Waiter {
  const void* home = nullptr;  // Fiber::Home() of a fiber waiter
  int passed_over = 0;         // times a younger waiter was served first
  Grant grant;
  std::condition_variable_any cv;
  std::optional<Fiber::Alarm> alarm;
};

std::unique_ptr<Pool::Conn> Pool::Acquire(const Context& ctx, Error& error) {
  for (;;) {
    Grant grant = Take(ctx, error);
    if (grant.any() && ctx.Done()) {  // stopped while it waited its turn
      Release(std::move(grant.conn));
      error = ContextError(ctx);
      return nullptr;
    }
    if (grant.conn) {
      if (Clock::now() - grant.conn->released < kRecentlyUsed || grant.conn->StillAlive()) {
        return std::move(grant.conn);
      }
      grant.conn->broken = true;
      Release(std::move(grant.conn));  // its place passes to the next waiter, or to this caller's retry
      continue;
    }
    if (!grant.open_new) return nullptr;
    auto conn = std::make_unique<Conn>();
    Status st = conn->Connect(ctx, options_.conninfo);
    if (!st.ok()) {
      error = st.error();
      Release(std::move(conn));
      return nullptr;
    }
    return conn;
  }
}

Pool::Grant Pool::Take(const Context& ctx, Error& error) {
  std::unique_lock lock(mu_);
  if (ctx.Done()) {
    error = ContextError(ctx);
    return {};
  }
  if (!idle_.empty()) {
    // A fiber prefers a connection its own event loop already watches.
    auto pick = idle_.end() - 1;
    if (Fiber::Current() != nullptr) {
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->watch.Local()) {
          pick = std::prev(it.base());
          break;
        }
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
  return AwaitTurn(ctx, lock, error);
}

// Queues the caller behind earlier ones, so that nobody starves under load.
Pool::Grant Pool::AwaitTurn(const Context& ctx, std::unique_lock<std::mutex>& lock, Error& error) {
  Waiter waiter;
  waiter.home = Fiber::Home();
  auto place = waiters_.insert(waiters_.end(), &waiter);
  if (Fiber::Current() != nullptr) {
    waiter.alarm = Fiber::NewAlarm();
    lock.unlock();
    Fiber::Sleep(*waiter.alarm, ctx.deadline(), ctx.stop_token());
    lock.lock();
  } else {
    auto granted = [&waiter] { return waiter.grant.any(); };
    if (auto deadline = ctx.deadline()) {
      waiter.cv.wait_until(lock, ctx.stop_token(), *deadline, granted);
    } else {
      waiter.cv.wait(lock, ctx.stop_token(), granted);
    }
  }
  if (waiter.grant.any()) return std::move(waiter.grant);  // Release already took it off the queue
  waiters_.erase(place);
  error = ContextError(ctx);
  return {};
}

// Gives a connection back; a broken one, or none, gives back its place.
void Pool::Release(std::unique_ptr<Conn> conn) {
  bool keep = conn && !conn->broken && PQstatus(conn->pg) == CONNECTION_OK;
  if (keep) {
    conn->released = Clock::now();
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
  auto pick = waiters_.begin();
  const void* home = Fiber::Home();
  if (home != nullptr && (*pick)->home != home && (*pick)->passed_over < kMaxPassOver) {
    auto local =
        std::find_if(waiters_.begin(), waiters_.end(), [home](const Waiter* w) { return w->home == home; });
    if (local != waiters_.end()) {
      ++(*pick)->passed_over;
      pick = local;
    }
  }
  Waiter* waiter = *pick;
  waiters_.erase(pick);
  if (keep) {
    waiter->grant.conn = std::move(conn);
  } else {
    waiter->grant.open_new = true;
  }
  if (waiter->alarm) {
    waiter->alarm->Ring();
  } else {
    waiter->cv.notify_one();
  }
}

Status Pool::Ping(const Context& ctx) {
  Error error;
  std::unique_ptr<Conn> conn = Acquire(ctx, error);
  if (!conn) return error;
  Result<PGresult*> res = conn->Simple(ctx, "SELECT 1");
  Status st;
  if (!res.ok()) {
    st = res.error();
  } else {
    Rows rows(res.value());
    if (PQresultStatus(res.value()) != PGRES_TUPLES_OK) st = ServerError(res.value(), conn->pg);
  }
  Release(std::move(conn));
  return st;
}

std::optional<Rows> ReadAhead::Take(std::string_view sql, const std::vector<Param>& params) {
  for (Read& read : reads) {
    if (read.rows && read.Is(sql, params)) {
      std::optional<Rows> rows = std::move(read.rows);
      read.rows.reset();
      return rows;
    }
  }
  return std::nullopt;
}

std::vector<ReadAhead::Read*> ReadAhead::ToSendWith(std::string_view sql, const std::vector<Param>& params) {
  std::vector<Read*> out;
  for (Read& read : reads) {
    if (read.sent) continue;
    if (read.Is(sql, params)) {
      read.sent = true;  // this very statement: no need to ask twice
    } else {
      out.push_back(&read);
    }
  }
  return out;
}

Context Pool::QueueRead(const Context& ctx, std::string sql, std::vector<Param> params) {
  std::shared_ptr<ReadAhead> reads = ctx.read_ahead();
  if (!reads) reads = std::make_shared<ReadAhead>();
  reads->reads.push_back(ReadAhead::Read{std::move(sql), std::move(params), false, std::nullopt});
  return ctx.WithReadAhead(std::move(reads));
}

Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  std::vector<ReadAhead::Read*> unsent;
  if (ReadAhead* ahead = ctx.read_ahead().get()) {
    if (std::optional<Rows> rows = ahead->Take(sql, params)) return std::move(*rows);
    unsent = ahead->ToSendWith(sql, params);
  }
  Error error;
  std::unique_ptr<Conn> conn = Acquire(ctx, error);
  if (!conn) return error;
  conn->DrainWake();
  Result<PGresult*> res =
      unsent.empty() ? conn->Prepared(ctx, sql, params) : conn->PreparedWithReads(ctx, sql, params, unsent);
  if (!res.ok()) {
    Error e = res.error();
    Release(std::move(conn));
    return e;
  }
  PGresult* r = res.value();
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    Error e = ServerError(r, conn->pg);
    PQclear(r);
    if (PQstatus(conn->pg) != CONNECTION_OK) conn->broken = true;
    Release(std::move(conn));
    return e;
  }
  Release(std::move(conn));
  return Rows(r);
}

void Pool::Report(const std::source_location& where, std::string_view sql, std::chrono::nanoseconds elapsed,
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
                        std::source_location where) {
  auto start = options_.clock();
  Result<Rows> result = Run(ctx, sql, params);
  Report(where, sql, options_.clock() - start, result);
  return result;
}

Result<Rows> Pool::QueryFirst(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                              std::source_location where) {
  auto start = options_.clock();
  Result<Rows> result = Run(ctx, sql, params);
  if (result.ok() && result.value().empty()) result = Error("record not found", kNotFound);
  Report(where, sql, options_.clock() - start, result);
  return result;
}

}  // namespace platform::pg
