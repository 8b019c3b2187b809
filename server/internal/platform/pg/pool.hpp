#pragma once
// PostgreSQL access: a pool of libpq connections (platform/pg/connection.hpp), created lazily up to a
// maximum; a broken connection is dropped and replaced, so the pool recovers by itself when the server
// comes back. Statements are prepared once per connection (named by their content) and take positional
// text parameters only. Sessions run with TimeZone=UTC. Callers waiting for a connection are served
// oldest first. Callers are fibers (platform/fiber.hpp): every wait suspends the fiber instead of
// blocking its thread, and the libpq calls that block (a cancel request, the steps of opening a
// connection) run on threads of the pool's own. When every connection is busy, the statements of
// fibers of one thread share a connection that thread holds, in one pipeline, each request with a
// Sync of its own (see Connection::Send), instead of waiting for a connection of their own. A call's
// wait (its queue for a connection and its statements together) is bounded by
// Options::statement_timeout unless its context ends earlier: then its statements are cancelled and
// their connection retired, so a server that went silent costs each caller the limit and no more.
// Failed, "record not found" and slow statements are reported by the database logger on standard
// output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/chores.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/result.hpp"
#include "platform/source_location.hpp"

namespace platform::pg {

struct Options {
  std::string conninfo;  // URL ("postgres://", "postgresql://") or key=value form
  int max_connections = 16;
  bool prepared_statements = true;  // false: unnamed statements only, for poolers that refuse names
  // The latest migration applied: part of every statement's name (see Connection::StatementNameOf).
  std::int64_t schema_version = 0;
  std::chrono::milliseconds slow_threshold{200};  // statements slower than this are logged; 0: never
  // Longest wait of one call on the database (its queue for a connection and its statements together)
  // whose context has no earlier deadline; then its statements are cancelled. 0: no limit.
  std::chrono::milliseconds statement_timeout{0};
  // Times statements and the connections' rest in the pool; default steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// A moment's view of a pool, for metrics.
struct PoolStats {
  int open = 0;     // connections open or being opened
  int idle = 0;     // open and not leased
  int waiting = 0;  // callers queued for a connection
  std::uint64_t waits = 0;                // callers that had to queue, since start
  std::chrono::nanoseconds wait_time{0};  // their time in the queue, summed
};

class Pool {
 public:
  // One connection held by one caller. Whatever way the holder leaves, the connection goes back to
  // the pool when the lease ends (or, broken, gives back its place).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn);
    void Return();

    Pool* pool_ = nullptr;  // null: nothing to give back
    std::unique_ptr<Connection> conn_;
  };

  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection, opens one, or waits for one, as long as the context and the statement
  // limit allow.
  Result<Lease> Acquire(const Context& ctx);

  // Takes (or opens) one connection and checks that the server answers.
  Status Ping(const Context& ctx);

  // Runs one statement. The context's stop token or deadline, or the statement limit, cancels it on the
  // server.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {},
                    SourceLocation where = SourceLocation::current());

  // Runs one statement and fails with "record not found" (kNotFound) when it returns no row.
  Result<Rows> QueryFirst(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {},
                          SourceLocation where = SourceLocation::current());

  // Queues a read to travel with the next statement run under the returned context (see ReadAhead).
  static Context QueueRead(const Context& ctx, std::string sql, std::vector<Param> params);

  // False when every statement goes unnamed (a transaction pooler in front of the server).
  bool prepares_statements() const { return options_.prepared_statements; }

  // The schema version statements are named after from now on, once the migrations ran.
  void SetSchemaVersion(std::int64_t version) { schema_version_.store(version, std::memory_order_relaxed); }

  // Connections currently open (idle or in use), and callers queued for one; for tests and diagnostics.
  int open_connections();
  int waiting();
  PoolStats Stats();

 private:
  struct Waiter;
  struct Grant;
  struct Pipeline;
  static std::vector<std::unique_ptr<Pipeline>>& ThreadPipelines();
  Pipeline* Joinable();
  Pipeline* Hold(Lease lease);
  void LetGo(Pipeline* pipeline);
  Result<Rows> RunShared(const Context& ctx, std::string_view sql, const std::vector<Param>& params,
                         const std::vector<ReadAhead::Read*>& reads);
  Result<Lease> Obtain(const Context& ctx, bool wait, bool* would_wait);
  Grant Take(const Context& ctx, Error& error, bool wait);
  Grant AwaitTurn(const Context& ctx, std::unique_lock<std::mutex>& lock, Error& error);
  void Release(std::unique_ptr<Connection> conn);
  void Enqueue(Waiter& waiter);  // under the lock
  void Unqueue(Waiter& waiter);  // under the lock
  Result<Rows> Run(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  Context Bounded(const Context& ctx) const;
  void Report(const SourceLocation& where, std::string_view sql, std::chrono::nanoseconds elapsed,
              const Result<Rows>& result);

  Options options_;
  Chores connecting_{2};  // steps of opening a connection, which may resolve host names
  Chores cancelling_{4};  // cancel requests, which wait for the server
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // never non-empty while someone waits
  std::list<Waiter*> waiters_;                     // oldest first: a released connection goes to the front
  std::atomic<std::int64_t> schema_version_{0};
  std::atomic<int> waiter_count_{0};               // waiters_.size(), read without the lock
  // The same waiters by event loop, oldest first, so that a released connection
  // finds the oldest waiter of its own loop without walking the whole queue.
  std::unordered_map<const void*, std::list<Waiter*>> waiters_at_home_;
  int open_ = 0;                                   // connections open or being opened
  std::uint64_t waits_ = 0;                        // callers that queued in AwaitTurn
  std::chrono::nanoseconds wait_time_{0};          // their time there, summed
};

}  // namespace platform::pg
