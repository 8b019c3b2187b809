#pragma once
// One libpq connection: opening it without blocking past the caller's context or the connect time-out
// (with TCP keepalives; see platform/pg/conninfo.hpp), the cache of its prepared statements, running a
// statement (with queued reads in one pipeline) and cancelling it on the server when the caller's
// context ends. Held by one lease at a time: one caller, or the fibers of one thread that share it in
// a pipeline (Send, Collect). Used from fibers only (platform/fiber.hpp): every wait suspends the
// fiber, and the calls that would block its thread run on the pool's chore threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fiber.hpp"
#include "platform/pg/conninfo.hpp"
#include "platform/pg/result.hpp"

typedef struct pg_conn PGconn;

namespace platform::pg {

class Chores;

// Reads a request queues before its first statement so that they go out with it, in one round trip
// (one pipeline, one Sync); a later statement of the same text and parameters under that request's
// context takes the stored rows instead of asking again, once. Only reads belong here: the batch
// shares one implicit transaction. A read that failed or was never sent is simply run by its owner.
// The queue belongs to one request, whose statements run one at a time.
struct ReadAhead {
  struct Read {
    std::string sql;
    std::vector<Param> params;
    bool sent = false;
    std::optional<Rows> rows;  // set when the read succeeded

    bool Is(std::string_view text, const std::vector<Param>& values) const { return sql == text && params == values; }
  };
  std::vector<Read> reads;

  // The stored rows of a read of this text and parameters, taken out; nullopt when there are none.
  std::optional<Rows> Take(std::string_view sql, const std::vector<Param>& params);
  // The reads still to send along with this statement; a read identical to it counts as sent.
  std::vector<Read*> ToSendWith(std::string_view sql, const std::vector<Param>& params);
};

// The error of a statement that the context's stop or deadline ended.
Error ContextError(const Context& ctx);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // `connecting` runs the steps of opening, `cancelling` the cancel requests. Without `named`, no
  // statement is prepared under a name: each goes with its text, unnamed. With it, a statement's name
  // is derived from its text, its parameter types and `schema_version`, so that one name means one
  // statement on every server connection, and a transaction pooler may put the next request on a
  // server connection that prepared it for another client (or never did: see Send).
  Connection(Chores& connecting, Chores& cancelling, bool named = true, std::int64_t schema_version = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection without blocking past the context's stop or deadline, in a UTC session, on
  // a server of the connection string that `target` accepts.
  Status Connect(const Context& ctx, const std::string& conninfo, Target target = Target::kAny);

  // Runs statements over the simple protocol (no parameters; several separated by semicolons run as
  // one batch): the rows of the last, or the first error.
  Result<Rows> RunSimple(const Context& ctx, const char* sql);

  // ---- shared by the fibers of one thread: statements of several requests in flight at once ----
  //
  // Each request's statements travel as one batch with a Sync of its own (its own implicit
  // transaction, so one request's error never touches another's), behind the batches already in
  // flight, without waiting for their round trips. Results come back in order: the owner of the
  // oldest batch still waited for reads the socket and hands each batch its results; the others
  // sleep until theirs are in. A request whose context ends stops waiting and its results are dropped
  // when they arrive; a cancel request goes to the server only when no request in flight still waits,
  // and the connection is then retired (a late cancel must never hit a later statement).
  struct Batch;
  using BatchPtr = std::shared_ptr<Batch>;

  // Sends one request's statement, the reads that travel with it, and a Sync. A statement this
  // connection prepared goes as Bind and Execute of its name; a new one goes unnamed, with its Parse
  // in a Sync group of its own behind the batch (so that its error, "already exists" behind a pooler
  // included, touches nothing else). When the server lacks a name ("prepared statement does not
  // exist") or its plan went stale after a schema change, the whole batch failed and was rolled back:
  // Collect sends it again, unnamed, with the name prepared afresh behind it. From a fiber.
  Result<BatchPtr> Send(std::string_view sql, const std::vector<Param>& params,
                        const std::shared_ptr<ReadAhead>& ahead, const std::vector<ReadAhead::Read*>& reads);
  // The statement's rows or error, once they are in; the context's stop or deadline ends the wait.
  Result<Rows> Collect(const Context& ctx, const BatchPtr& batch);
  // Batches sent and not yet answered.
  int in_flight() const { return static_cast<int>(in_flight_.size()); }
  // Leaves pipeline mode, nothing being in flight; a session in doubt retires the connection.
  void EndPipeline();

  // An idle connection whose server went away (terminated backend, restart) has an end of stream or
  // a closing notice waiting; reading it now keeps a dead connection from failing the next statement.
  bool StillAlive();

  // The name a statement of this text with `param_types` (their OIDs as sent, 0: the server infers)
  // has on every connection of a schema version: "s_" and 16 hex digits of a 64-bit FNV-1a hash.
  static std::string StatementNameOf(std::string_view sql, const std::vector<unsigned>& param_types,
                                     std::int64_t schema_version);

  // Names statements after `version` from now on; nothing may be in flight.
  void UseSchemaVersion(std::int64_t version);

  // Fit for another statement: never retired and its session intact.
  bool Usable() const;
  // Whether the session is inside a transaction block (or its state is unknown).
  bool InTransaction() const;
  // Marks the connection unfit, so that the pool closes it instead of keeping it.
  void Retire() { broken_ = true; }

  // Whether its socket is registered with this thread's event loop (a wait there costs no system call).
  bool WatchedHere() const { return watch_.Local(); }

  Clock::time_point released{};  // when it last went back to the pool

 private:
  using Wait = Fiber::Wake;

  Wait WaitSocket(const std::stop_token& stop, bool for_write, std::optional<Clock::time_point> until);
  void SendCancel();
  Result<ResultPtr> Await(const Context& ctx);
  Result<Rows> RowsOf(Result<ResultPtr> result);
  struct Statement {
    std::string text;
    std::string name;
    bool prepared = false;  // this connection believes the server holds it
  };
  Statement* StatementFor(std::string_view sql);
  bool SendExecute(std::string_view sql, const Statement* named, const std::vector<Param>& params);
  bool SendChore(const BatchPtr& owner, Statement* statement, bool deallocate);
  Result<BatchPtr> Resend(const BatchPtr& failed);
  bool Synced(const BatchPtr& batch);
  Result<BatchPtr> Dispatched(bool sent, BatchPtr batch);
  bool Finished(const Batch& batch) const;
  void NoteError(const PGresult* res);
  Error ServerError(const PGresult* res) const;
  bool Reads(const Batch& batch) const;
  void Notify(Batch& batch);
  void PassOn();
  void TakeResult(ResultPtr res);
  void FailAll(const Error& error);
  Status ReadResults(const Context& ctx, const BatchPtr& mine);
  void Leave(const BatchPtr& mine);
  Error ConnectionError() const;

  Chores& connecting_;
  Chores& cancelling_;
  PGconn* pg_ = nullptr;
  bool broken_ = false;
  Fiber::FdWatch watch_;  // the socket's registration with the event loop of the fibers that use it
  // Looked up by the statement's text as the caller holds it, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // By SQL text; cleared only with nothing in flight (UseSchemaVersion), so batches may point into it.
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> statements_;
  bool named_statements_ = true;    // false: every statement unnamed, sent with its text
  std::int64_t schema_version_ = 0;
  bool retiring_ = false;           // closed once back in the pool; its batches in flight still read
  std::deque<BatchPtr> in_flight_;  // oldest first
};

}  // namespace platform::pg
