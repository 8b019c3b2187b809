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

// The server lacks the name on this server connection (a pooler's other backend, a recycled one).
constexpr std::string_view kNoSuchStatement = "26000";
// "cached plan must not change result type": a column's type changed under a prepared statement.
constexpr std::string_view kStalePlan = "0A000";
constexpr std::string_view kDuplicateStatement = "42P05";
// "cannot execute ... in a read-only transaction": a primary fenced, or a standby behind the address.
constexpr std::string_view kReadOnly = "25006";

std::string_view StateOf(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return state != nullptr ? std::string_view(state) : std::string_view();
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

Connection::Connection(Chores& connecting, Chores& cancelling, bool named, std::int64_t schema_version)
    : connecting_(connecting), cancelling_(cancelling), named_statements_(named), schema_version_(schema_version) {}

Connection::~Connection() {
  if (pg_ != nullptr) PQfinish(pg_);
}

bool Connection::Usable() const {
  return pg_ != nullptr && !broken_ && !retiring_ && PQstatus(pg_) == CONNECTION_OK;
}

void Connection::UseSchemaVersion(std::int64_t version) {
  if (version == schema_version_) return;
  schema_version_ = version;
  statements_.clear();  // names of the old schema: left on the server, never used again
}

// A session that can no longer write (its server went read-only) or that the server is ending is
// closed when it comes back, so that the next one finds the primary; the statement still fails.
void Connection::NoteError(const PGresult* res) {
  std::string_view state = StateOf(res);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  bool fatal = severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
  if (fatal || state == kReadOnly || state.starts_with("57P") || state.starts_with("08")) retiring_ = true;
}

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
    NoteError(res.get());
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

std::string Connection::StatementNameOf(std::string_view sql, const std::vector<unsigned>& param_types,
                                        std::int64_t schema_version) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  auto mix = [&hash](const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= static_cast<const unsigned char*>(data)[i];
      hash *= 1099511628211ull;
    }
  };
  mix(sql.data(), sql.size());
  const std::uint32_t count = static_cast<std::uint32_t>(param_types.size());
  mix(&count, sizeof count);  // also keeps the text's end from running into what follows
  for (unsigned type : param_types) {
    const std::uint32_t oid = type;
    mix(&oid, sizeof oid);
  }
  mix(&schema_version, sizeof schema_version);
  return fmt::format("s_{:016x}", hash);
}

// The statement of this text, created (not yet prepared) on first use.
Connection::Statement* Connection::StatementFor(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  // Parameter types go unsent (0 of them): the server infers each.
  Statement statement{std::string(sql), StatementNameOf(sql, {}, schema_version_), false};
  return &statements_.emplace(std::string(sql), std::move(statement)).first->second;
}

// Sends one execution of `sql`: Bind and Execute of its prepared statement `named`, or, without one,
// of the text itself (parse, bind and execute in one go, unnamed).
bool Connection::SendExecute(std::string_view sql, const Statement* named, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const Param& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  int sent = named != nullptr
                 ? PQsendQueryPrepared(pg_, named->name.c_str(), static_cast<int>(params.size()), values.data(),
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
// A chore is a Sync group of its own behind its owner's batch, holding one Parse (or DEALLOCATE) of a
// name; its owner reads its answer before it returns, and its error touches nothing else.
struct Connection::Batch {
  enum class Kind { kExecute, kPrepare, kDeallocate };
  struct Step {
    ReadAhead::Read* read = nullptr;  // nullptr: the request's statement
    Kind kind = Kind::kExecute;
    Statement* statement = nullptr;   // the named statement it runs or tends; nullptr: unnamed
  };
  std::vector<Step> steps;
  std::size_t answered = 0;                 // steps whose result came in
  std::shared_ptr<ReadAhead> ahead;         // keeps the reads alive, should their owner leave
  std::string_view sql;                     // the request's statement, to send again
  const std::vector<Param>* params = nullptr;
  std::optional<Result<ResultPtr>> result;  // the statement's result, or the first error of its steps
  bool done = false;                        // the Sync came back (or the connection failed)
  bool left = false;                        // its owner no longer waits
  std::optional<Fiber::Alarm> alarm;        // set while its owner sleeps
  // A name the server lacked or a stale plan failed the batch (rolled back whole): it goes again.
  bool resend = false;
  bool resent = false;                       // this is the second try: unnamed throughout
  std::vector<Statement*> reprepare;        // names to Parse afresh behind the second try
  std::vector<Statement*> stale;            // names to deallocate first
  std::vector<BatchPtr> chores;             // the Sync groups behind this batch it reads
  Batch* owner = nullptr;                   // a chore's batch
};

bool Connection::Finished(const Batch& batch) const {
  return batch.done && std::all_of(batch.chores.begin(), batch.chores.end(), [](const BatchPtr& c) { return c->done; });
}

// Queues a chore behind `owner`: Parse of the statement's name, or its DEALLOCATE.
bool Connection::SendChore(const BatchPtr& owner, Statement* statement, bool deallocate) {
  auto chore = std::make_shared<Batch>();
  chore->owner = owner.get();
  int sent = 0;
  if (deallocate) {
    sent = PQsendQueryParams(pg_, ("DEALLOCATE " + statement->name).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    chore->steps.push_back({nullptr, Batch::Kind::kDeallocate, statement});
  } else {
    sent = PQsendPrepare(pg_, statement->name.c_str(), statement->text.c_str(), 0, nullptr);
    chore->steps.push_back({nullptr, Batch::Kind::kPrepare, statement});
    statement->prepared = true;  // batches sent from now on find it, on this server connection
  }
  if (sent == 0 || PQpipelineSync(pg_) == 0) {
    broken_ = true;
    return false;
  }
  in_flight_.push_back(chore);
  owner->chores.push_back(std::move(chore));
  return true;
}

Result<Connection::BatchPtr> Connection::Send(std::string_view sql, const std::vector<Param>& params,
                                              const std::shared_ptr<ReadAhead>& ahead,
                                              const std::vector<ReadAhead::Read*>& reads) {
  if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF && PQenterPipelineMode(pg_) == 0) {
    broken_ = true;
    return ConnectionError();
  }
  auto batch = std::make_shared<Batch>();
  batch->ahead = ahead;
  batch->sql = sql;
  batch->params = &params;
  bool sent = true;
  std::vector<Statement*> to_prepare;
  // The statement first: a read that fails aborts only the reads behind it.
  auto add = [&](std::string_view text, const std::vector<Param>& values, ReadAhead::Read* read) {
    Statement* statement = named_statements_ ? StatementFor(text) : nullptr;
    if (statement != nullptr && !statement->prepared) {
      if (std::find(to_prepare.begin(), to_prepare.end(), statement) == to_prepare.end()) {
        to_prepare.push_back(statement);
      }
      statement = nullptr;  // this time unnamed
    }
    sent = sent && SendExecute(text, statement, values);
    batch->steps.push_back({read, Batch::Kind::kExecute, statement});
  };
  add(sql, params, nullptr);
  for (ReadAhead::Read* read : reads) {
    read->sent = true;
    add(read->sql, read->params, read);
  }
  sent = sent && Synced(batch);
  for (Statement* statement : to_prepare) sent = sent && SendChore(batch, statement, false);
  return Dispatched(sent, std::move(batch));
}

// Ends a batch's statements with its Sync; once synced, the batch is in flight.
bool Connection::Synced(const BatchPtr& batch) {
  if (PQpipelineSync(pg_) == 0) return false;
  in_flight_.push_back(batch);
  return true;
}

// The batch, once all of it went out; otherwise the connection is broken and every batch in flight
// fails with it.
Result<Connection::BatchPtr> Connection::Dispatched(bool sent, BatchPtr batch) {
  if (sent) return batch;
  broken_ = true;
  Error error = ConnectionError();
  FailAll(error);
  return error;
}

// The second try of a batch that failed on a name: every statement unnamed, in one Sync, so that it
// cannot miss again; behind it, the stale names deallocated and the missing ones prepared afresh.
Result<Connection::BatchPtr> Connection::Resend(const BatchPtr& failed) {
  auto batch = std::make_shared<Batch>();
  batch->ahead = failed->ahead;
  batch->sql = failed->sql;
  batch->params = failed->params;
  batch->resent = true;
  bool sent = true;
  for (const Batch::Step& step : failed->steps) {
    if (step.read != nullptr) step.read->rows.reset();  // read in the transaction that was rolled back
    sent = sent && SendExecute(step.read ? std::string_view(step.read->sql) : batch->sql,
                               nullptr, step.read ? step.read->params : *batch->params);
    batch->steps.push_back({step.read, Batch::Kind::kExecute, nullptr});
  }
  sent = sent && Synced(batch);
  for (Statement* statement : failed->stale) sent = sent && SendChore(batch, statement, true);
  std::vector<Statement*> done;
  for (Statement* statement : failed->reprepare) {
    if (std::find(done.begin(), done.end(), statement) != done.end()) continue;
    done.push_back(statement);
    sent = sent && SendChore(batch, statement, false);
  }
  return Dispatched(sent, std::move(batch));
}

// Whether `batch` is the one whose owner reads: no batch before it still has an owner waiting.
bool Connection::Reads(const Batch& batch) const {
  for (const BatchPtr& b : in_flight_) {
    if (b.get() == &batch || b->owner == &batch) return true;
    if (!b->left) return false;
  }
  return false;
}

void Connection::Notify(Batch& batch) {
  if (batch.owner != nullptr) {
    if (!batch.left) Notify(*batch.owner);
    return;
  }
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
  bool ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
  if (step.kind == Batch::Kind::kDeallocate) return;  // a name already gone is as good
  if (step.kind == Batch::Kind::kPrepare) {
    // Behind a pooler another client may have prepared it on this server connection already.
    if (!ok && StateOf(res.get()) != kDuplicateStatement) step.statement->prepared = false;
    return;
  }
  if (!ok && step.statement != nullptr && !head.resent) {
    std::string_view state = StateOf(res.get());
    if (state == kNoSuchStatement || state == kStalePlan) {
      head.resend = true;
      step.statement->prepared = false;
      head.reprepare.push_back(step.statement);
      if (state == kStalePlan) head.stale.push_back(step.statement);
    } else if (st == PGRES_PIPELINE_ABORTED && head.resend) {
      head.reprepare.push_back(step.statement);  // likely missing too on that server connection
    }
  }
  if (step.read == nullptr) {
    if (!head.result) head.result = Result<ResultPtr>(std::move(res));
  } else if (ok && st == PGRES_TUPLES_OK) {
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
    while (!Finished(*mine) && !in_flight_.empty() && PQisBusy(pg_) == 0) {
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
    if (Finished(*mine) || in_flight_.empty() || waited) return Status();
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
  for (const BatchPtr& chore : mine->chores) chore->left = true;
  PassOn();
}

Result<Rows> Connection::Collect(const Context& ctx, const BatchPtr& first) {
  BatchPtr mine = first;
  for (;;) {
    if (!Finished(*mine) && ctx.Done()) {
      Leave(mine);
      return ContextError(ctx);
    }
    while (!Finished(*mine)) {
      if (Reads(*mine)) {
        Status st = ReadResults(ctx, mine);
        if (!st.ok()) {
          Leave(mine);
          return st.error();
        }
        if (Finished(*mine)) PassOn();
        continue;
      }
      mine->alarm = Fiber::NewAlarm();
      Wait w = Fiber::Sleep(*mine->alarm, ctx.deadline(), ctx.stop_token());
      mine->alarm.reset();
      if (!Finished(*mine) && (w == Wait::kStopped || w == Wait::kTimeout || ctx.Done())) {
        Leave(mine);
        return ContextError(ctx);
      }
    }
    if (!mine->resend || broken_) break;
    Result<BatchPtr> again = Resend(mine);
    if (!again.ok()) return again.error();
    mine = std::move(again).value();
  }
  return RowsOf(std::move(*mine->result));
}

void Connection::EndPipeline() {
  if (broken_ || PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) return;
  if (!in_flight_.empty() || PQexitPipelineMode(pg_) == 0) broken_ = true;
}

Status Connection::Connect(const Context& ctx, const std::string& conninfo, Target target) {
  ConnectParams params(conninfo, target);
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
