#pragma once
// PostgreSQL access: a pool of libpq connections, created lazily up to a maximum; a broken connection
// is dropped and replaced, so the pool recovers by itself when the server comes back. Statements are
// prepared once per connection (cached by their text) and take positional text parameters only.
// Sessions run with TimeZone=UTC. Callers waiting for a connection are served oldest first. In a fiber
// (platform/fiber.hpp) every wait suspends the fiber instead of blocking its thread. Failed, "record
// not found" and slow statements are reported by the database logger on standard output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

typedef struct pg_result PGresult;

namespace platform::pg {

// Tags of the errors callers test for (Error::Is).
inline constexpr std::string_view kNotFound = "pg.not_found";                // "record not found"
inline constexpr std::string_view kUniqueViolation = "pg.unique_violation";  // SQLSTATE 23505
inline constexpr std::string_view kInvalidText = "pg.invalid_text";          // SQLSTATE 22P02 (e.g. bad uuid)
inline constexpr std::string_view kValueTooLong = "pg.value_too_long";       // SQLSTATE 22001
inline constexpr std::string_view kUndefinedTable = "pg.undefined_table";    // SQLSTATE 42P01
inline constexpr std::string_view kConnection = "pg.connection";             // server unreachable or gone
inline constexpr std::string_view kCancelled = "pg.cancelled";               // the context ended the statement
inline constexpr std::string_view kServer = "pg.server";                     // any other error the server reported

// One positional parameter in text form; nullopt sends NULL.
using Param = std::optional<std::string>;
Param Arg(std::string_view text);
Param Arg(const char* text);
Param Arg(const std::string& text);
Param Arg(std::int64_t value);
Param Arg(int value);
Param Arg(double value);
Param Arg(bool value);
Param Arg(const Uuid& value);
Param Arg(const Time& value);

// The rows of one statement. Text accessors return "" for NULL; typed ones the zero value.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* result);  // takes ownership

  int size() const;
  bool empty() const { return size() == 0; }
  int column(std::string_view name) const;  // -1 when absent
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  std::int64_t Int(int row, int col) const;
  double Double(int row, int col) const;
  bool Bool(int row, int col) const;
  Time TimeAt(int row, int col) const;
  Uuid UuidAt(int row, int col) const;
  std::int64_t affected() const;  // rows changed by INSERT, UPDATE or DELETE

 private:
  std::shared_ptr<PGresult> result_;
};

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

struct Options {
  std::string conninfo;  // URL ("postgres://", "postgresql://") or key=value form
  int max_connections = 16;
  std::chrono::milliseconds slow_threshold{200};  // statements slower than this are logged; 0: never
  std::function<std::chrono::steady_clock::time_point()> clock;  // times statements; default steady_clock
};

class Pool {
 public:
  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes (or opens) one connection and checks that the server answers.
  Status Ping(const Context& ctx);

  // Runs one statement. The context's stop token or deadline cancels it on the server.
  Result<Rows> Exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {},
                    std::source_location where = std::source_location::current());

  // Runs one statement and fails with "record not found" (kNotFound) when it returns no row.
  Result<Rows> QueryFirst(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {},
                          std::source_location where = std::source_location::current());

  // Queues a read to travel with the next statement run under the returned context (see ReadAhead).
  static Context QueueRead(const Context& ctx, std::string sql, std::vector<Param> params);

  // Connections currently open (idle or in use), and callers queued for one; for tests and diagnostics.
  int open_connections();
  int waiting();

 private:
  struct Conn;
  struct Waiter;
  struct Grant;
  std::unique_ptr<Conn> Acquire(const Context& ctx, Error& error);
  Grant Take(const Context& ctx, Error& error);
  Grant AwaitTurn(const Context& ctx, std::unique_lock<std::mutex>& lock, Error& error);
  void Release(std::unique_ptr<Conn> conn);
  Result<Rows> Run(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  void Report(const std::source_location& where, std::string_view sql, std::chrono::nanoseconds elapsed,
              const Result<Rows>& result);

  Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // never non-empty while someone waits
  std::list<Waiter*> waiters_;               // oldest first: a released connection goes to the front
  int open_ = 0;                             // connections open or being opened
};

}  // namespace platform::pg
