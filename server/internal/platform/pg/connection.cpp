#include "platform/pg/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "platform/pg/chores.hpp"
#include "platform/pg/conninfo.hpp"

namespace platform::pg {
namespace {

using Clock = Connection::Clock;

// How long a cancelled statement may take to give up on the server before its connection is dropped.
constexpr auto kCancelGrace = std::chrono::seconds(5);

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

bool IsError(const PGresult* res) {
  ExecStatusType st = PQresultStatus(res);
  return st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE;
}

}  // namespace

Error ContextError(const Context& ctx) {
  if (ctx.Cancelled()) return Error("timeout: context canceled", kCancelled);
  return Error("timeout: context deadline exceeded", kCancelled);
}

// ---- read-ahead ----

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

// ---- connection ----

Connection::Connection(Chores& connecting, Chores& cancelling, bool named)
    : connecting_(connecting), cancelling_(cancelling), named_statements_(named) {}

Connection::~Connection() {
  if (pg_ != nullptr) PQfinish(pg_);
}

bool Connection::Usable() const { return pg_ != nullptr && !broken_ && PQstatus(pg_) == CONNECTION_OK; }

bool Connection::InTransaction() const {
  return pg_ != nullptr && PQtransactionStatus(pg_) != PQTRANS_IDLE;
}

// "ERROR: <message> (SQLSTATE <code>)", the form Go's pgx gives server errors.
Error Connection::ServerError(const PGresult* res) const {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (state != nullptr && primary != nullptr) {
    return Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state), TagOf(state));
  }
  std::string text = Trim(PQresultErrorMessage(res));
  if (text.empty()) text = Trim(PQerrorMessage(pg_));
  return Error(text, PQstatus(pg_) == CONNECTION_OK ? kServer : kConnection);
}

Error Connection::ConnectionError() const {
  std::string text = pg_ ? Trim(PQerrorMessage(pg_)) : std::string("out of memory");
  if (text.empty()) text = "connection to the database lost";
  return Error(text, kConnection);
}

// Suspends the fiber until the socket is ready, `stop` fires or `until` passed.
Connection::Wait Connection::WaitSocket(const std::stop_token& stop, bool for_write,
                                        std::optional<Clock::time_point> until) {
  // While connecting, libpq may change sockets: the one-off wait registers afresh each time.
  return PQstatus(pg_) == CONNECTION_OK ? watch_.Wait(PQsocket(pg_), for_write, until, stop)
                                        : Fiber::WaitFd(PQsocket(pg_), for_write, until, stop);
}

bool Connection::StillAlive() {
  // A few rounds: the closing notice and the end of stream may need one read each.
  for (int round = 0; round < 4 && !broken_ && PQstatus(pg_) == CONNECTION_OK; ++round) {
    pollfd fd{PQsocket(pg_), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    if (PQconsumeInput(pg_) == 0) return false;
    while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
  }
  return !broken_ && PQstatus(pg_) == CONNECTION_OK;
}

// A cancel request opens a connection of its own and waits for the server to close it: it goes to a
// chore thread, and the statement's wait for the server's answer goes on meanwhile.
void Connection::SendCancel() {
  std::shared_ptr<PGcancel> cancel(PQgetCancel(pg_), PQfreeCancel);
  if (!cancel) return;
  cancelling_.Post([cancel] {
    char buf[256];
    PQcancel(cancel.get(), buf, sizeof buf);
  });
}

// Collects the result of the statement just sent. Honors the context: on stop or deadline a cancel
// request goes to the server and the connection is retired (a late cancel must never hit the next
// statement on it). A stop waits a little for the server to give up the statement; a deadline returns
// at once, as its caller waits: the server may be out of reach.
Result<ResultPtr> Connection::Await(const Context& ctx) {
  bool cancelled = false;
  Clock::time_point give_up{};
  ResultPtr first_error;
  ResultPtr last;
  // Nothing can have arrived yet for a statement just sent: the first step is the wait.
  for (;;) {
    while (PQisBusy(pg_) == 0) {
      ResultPtr res(PQgetResult(pg_));
      if (res == nullptr) {
        if (cancelled) {
          broken_ = true;
          return ContextError(ctx);
        }
        if (first_error) return first_error;
        if (last == nullptr) return ConnectionError();
        return last;
      }
      if (IsError(res.get()) && first_error == nullptr) {
        first_error = std::move(res);
      } else {
        last = std::move(res);
      }
    }
    std::optional<Clock::time_point> until = cancelled ? std::optional(give_up) : ctx.deadline();
    // Once the cancel is sent, only the server's answer or the grace period ends the wait.
    Wait w = WaitSocket(cancelled ? std::stop_token() : ctx.stop_token(), false, until);
    if (w == Wait::kFailed) {
      broken_ = true;
      return ConnectionError();
    }
    if (!cancelled && w != Wait::kStopped && !ctx.Cancelled() && ctx.DeadlinePassed()) {
      SendCancel();
      broken_ = true;
      return ContextError(ctx);
    }
    if (!cancelled && (w == Wait::kStopped || ctx.Done())) {
      SendCancel();
      cancelled = true;
      give_up = Clock::now() + kCancelGrace;
    } else if (cancelled && Clock::now() >= give_up) {
      broken_ = true;
      return ContextError(ctx);
    }
    if (PQconsumeInput(pg_) == 0) {
      broken_ = true;
      return cancelled ? ContextError(ctx) : ConnectionError();
    }
  }
}

// The rows of a statement's result, or the error it reports.
Result<Rows> Connection::RowsOf(Result<ResultPtr> result) {
  if (!result.ok()) return result.error();
  ResultPtr res = std::move(result).value();
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return ServerError(res.get());
  }
  return Rows(std::move(res));
}

Result<Rows> Connection::RunSimple(const Context& ctx, const char* sql) {
  if (PQsendQuery(pg_, sql) == 0) {
    broken_ = true;
    return ConnectionError();
  }
  return RowsOf(Await(ctx));
}

// Statement names live here alone: the name `sql` has on this connection, and whether it still has
// to be prepared.
Connection::StatementName Connection::NameFor(std::string_view sql) {
  // Unnamed statements are parsed with each execution (see SendPrepared): nothing to prepare first.
  static const std::string kUnnamed;
  if (!named_statements_) return {&kUnnamed, false};
  if (auto it = statements_.find(sql); it != statements_.end()) return {&it->second, false};
  auto it = statements_.emplace(std::string(sql), "s" + std::to_string(++named_)).first;
  return {&it->second, true};
}

// A statement whose preparation failed is prepared afresh next time. `name` is a copy: the entry it
// names goes away.
void Connection::Forget(std::string name) {
  std::erase_if(statements_, [&name](const auto& entry) { return entry.second == name; });
}

// Sends one execution of `sql`: of its prepared statement `name`, or, with unnamed statements, of the
// text itself (parse, bind and execute in one go).
bool Connection::SendPrepared(std::string_view sql, const std::string& name, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const Param& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  int sent = named_statements_
                 ? PQsendQueryPrepared(pg_, name.c_str(), static_cast<int>(params.size()), values.data(),
                                       lengths.data(), nullptr, 0)
                 : PQsendQueryParams(pg_, std::string(sql).c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), nullptr, 0);
  if (sent == 0) {
    broken_ = true;
    return false;
  }
  return true;
}

// ---- shared pipeline ----

// One request's part of the pipeline: what it sent, in order, and what came back.
struct Connection::Batch {
  struct Step {
    ReadAhead::Read* read = nullptr;        // nullptr: the request's statement
    const std::string* prepares = nullptr;  // the name this step prepares; nullptr: it executes
  };
  std::vector<Step> steps;
  std::size_t answered = 0;                 // steps whose result came in
  std::shared_ptr<ReadAhead> ahead;         // keeps the reads alive, should their owner leave
  std::optional<Result<ResultPtr>> result;  // the statement's result, or the first error of its steps
  bool done = false;                        // the Sync came back (or the connection failed)
  bool left = false;                        // its owner no longer waits
  std::optional<Fiber::Alarm> alarm;        // set while its owner sleeps
};

Result<Connection::BatchPtr> Connection::Send(std::string_view sql, const std::vector<Param>& params,
                                              const std::shared_ptr<ReadAhead>& ahead,
                                              const std::vector<ReadAhead::Read*>& reads) {
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF && PQenterPipelineMode(pg_) == 0) {
    broken_ = true;
    return ConnectionError();
  }
  auto batch = std::make_shared<Batch>();
  batch->ahead = ahead;
  bool sent = true;
  // The statement first: a read that fails to prepare aborts only the reads behind it.
  auto add = [&](std::string_view text, const std::vector<Param>& values, ReadAhead::Read* read) {
    StatementName statement = NameFor(text);
    if (statement.fresh) {
      sent = sent && PQsendPrepare(pg_, statement.name->c_str(), std::string(text).c_str(), 0, nullptr) != 0;
      batch->steps.push_back({read, statement.name});
    }
    sent = sent && SendPrepared(text, *statement.name, values);
    batch->steps.push_back({read, nullptr});
  };
  add(sql, params, nullptr);
  for (ReadAhead::Read* read : reads) {
    read->sent = true;
    add(read->sql, read->params, read);
  }
  if (!sent || PQpipelineSync(pg_) == 0) {
    broken_ = true;
    Error error = ConnectionError();
    FailAll(error);
    return error;
  }
  in_flight_.push_back(batch);
  return batch;
}

// Whether `batch` is the one whose owner reads: no batch before it still has an owner waiting.
bool Connection::Reads(const Batch& batch) const {
  for (const BatchPtr& b : in_flight_) {
    if (b.get() == &batch) return true;
    if (!b->left) return false;
  }
  return false;
}

void Connection::Notify(Batch& batch) {
  if (batch.alarm) batch.alarm->Ring();
}

// The reader is done or gone: the owner of the next batch still waited for reads on. When nobody in
// flight waits any more, whatever runs on the server is only theirs: a cancel request stops it, and
// the connection is retired, as that request may still arrive while a later statement runs.
void Connection::PassOn() {
  for (const BatchPtr& b : in_flight_) {
    if (!b->left) {
      Notify(*b);
      return;
    }
  }
  if (in_flight_.empty()) return;
  SendCancel();
  in_flight_.clear();
  broken_ = true;
}

// Files one result under the oldest batch; a Sync completes it.
void Connection::TakeResult(ResultPtr res) {
  Batch& head = *in_flight_.front();
  if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) {
    BatchPtr finished = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (!finished->result) finished->result = Result<ResultPtr>(ConnectionError());
    finished->done = true;
    Notify(*finished);
    return;
  }
  if (head.answered >= head.steps.size()) {  // more results than statements: the session is in doubt
    broken_ = true;
    return;
  }
  const Batch::Step& step = head.steps[head.answered++];
  ExecStatusType st = PQresultStatus(res.get());
  bool ok = step.prepares ? st == PGRES_COMMAND_OK : (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK);
  if (!ok && step.prepares) Forget(*step.prepares);
  if (step.read == nullptr) {
    if (!head.result && (!ok || !step.prepares)) head.result = Result<ResultPtr>(std::move(res));
  } else if (!step.prepares && ok && st == PGRES_TUPLES_OK) {
    // An error, or a read skipped after an earlier error, is dropped: its owner runs it again.
    step.read->rows.emplace(std::move(res));
  }
}

// The connection failed: every batch in flight fails with it.
void Connection::FailAll(const Error& error) {
  broken_ = true;
  std::deque<BatchPtr> failed;
  failed.swap(in_flight_);
  for (const BatchPtr& b : failed) {
    b->result = Result<ResultPtr>(error);
    b->done = true;
    Notify(*b);
  }
}

// Reads results for the oldest batches until `mine` is done, the socket has nothing more for now, or
// the connection failed; waits on the socket once when nothing could be read. A non-ok status: the
// context ended the wait.
Status Connection::ReadResults(const Context& ctx, const BatchPtr& mine) {
  bool waited = false;
  for (;;) {
    int nulls = 0;
    while (!mine->done && !in_flight_.empty() && PQisBusy(pg_) == 0) {
      ResultPtr res(PQgetResult(pg_));
      if (res == nullptr) {
        // One null ends each statement's results; two in a row: nothing is coming any more.
        if (++nulls == 2 || PQstatus(pg_) != CONNECTION_OK) {
          FailAll(ConnectionError());
          return Status();
        }
        continue;
      }
      nulls = 0;
      TakeResult(std::move(res));
      if (broken_) {
        FailAll(ConnectionError());
        return Status();
      }
    }
    if (mine->done || in_flight_.empty() || waited) return Status();
    Wait w = WaitSocket(ctx.stop_token(), false, ctx.deadline());
    if (w == Wait::kFailed) {
      FailAll(ConnectionError());
      return Status();
    }
    if (w == Wait::kStopped || ctx.Done()) return ContextError(ctx);
    if (PQconsumeInput(pg_) == 0) {
      FailAll(ConnectionError());
      return Status();
    }
    waited = true;
  }
}

// The owner of `mine` stops waiting: its statements stay in the pipeline (cancelling them could hit
// a neighbour's) and their results are dropped when they arrive.
void Connection::Leave(const BatchPtr& mine) {
  mine->left = true;
  PassOn();
}

Result<Rows> Connection::Collect(const Context& ctx, const BatchPtr& mine) {
  if (!mine->done && ctx.Done()) {
    Leave(mine);
    return ContextError(ctx);
  }
  while (!mine->done) {
    if (Reads(*mine)) {
      Status st = ReadResults(ctx, mine);
      if (!st.ok()) {
        Leave(mine);
        return st.error();
      }
      if (mine->done) PassOn();
      continue;
    }
    mine->alarm = Fiber::NewAlarm();
    Wait w = Fiber::Sleep(*mine->alarm, ctx.deadline(), ctx.stop_token());
    mine->alarm.reset();
    if (!mine->done && (w == Wait::kStopped || w == Wait::kTimeout || ctx.Done())) {
      Leave(mine);
      return ContextError(ctx);
    }
  }
  return RowsOf(std::move(*mine->result));
}

void Connection::EndPipeline() {
  if (broken_ || PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) return;
  if (!in_flight_.empty() || PQexitPipelineMode(pg_) == 0) broken_ = true;
}

Status Connection::Connect(const Context& ctx, const std::string& conninfo) {
  ConnectParams params(conninfo);
  // Starting resolves the host name, and a later step may resolve the next host's: both block, so
  // they run on a chore thread.
  connecting_.Run([&] { pg_ = PQconnectStartParams(params.keys(), params.values(), 1); });
  if (pg_ == nullptr || PQstatus(pg_) == CONNECTION_BAD) {
    broken_ = true;
    return ConnectionError();
  }
  // libpq keeps its connect time-out only when it blocks itself: here it bounds the whole opening,
  // the session's first statement included.
  std::chrono::seconds limit = ConnectTimeoutOf(pg_);
  const Context bounded = limit.count() > 0 ? ctx.WithTimeout(limit) : ctx;
  auto timed_out = [&] {
    broken_ = true;
    if (ctx.Done()) return ContextError(ctx);
    return Error(fmt::format("timeout: no connection to the database within {}s", limit.count()), kConnection);
  };
  // Server notices are not logged. The closing notice of a session the server ended while it was idle
  // (FATAL or PANIC, before the end of stream) retires the connection: the end of stream itself may
  // not have arrived yet when the pool next looks at it.
  PQsetNoticeReceiver(
      pg_,
      [](void* self, const PGresult* res) {
        const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
          static_cast<Connection*>(self)->broken_ = true;
        }
      },
      this);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      broken_ = true;
      return ConnectionError();
    }
    Wait w = WaitSocket(ctx.stop_token(), st == PGRES_POLLING_WRITING, bounded.deadline());
    if (w == Wait::kFailed) {
      broken_ = true;
      return ConnectionError();
    }
    if (w == Wait::kStopped || bounded.Done()) return timed_out();
    if (w == Wait::kReady) connecting_.Run([&] { st = PQconnectPoll(pg_); });
  }
  // timestamptz comes back in UTC, the form Time::ParsePg reads.
  Result<Rows> set = RunSimple(bounded, "SET TimeZone TO 'UTC'");
  if (!set.ok()) {
    if (bounded.Done()) return timed_out();
    broken_ = true;
    return set.error();
  }
  return Status();
}

}  // namespace platform::pg
