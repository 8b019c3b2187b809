#include "platform/pg/pool.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber.hpp"
#include "platform/pg/db_logger.hpp"
#include "support/cancel_holding_proxy.hpp"
#include "support/fiber_loop.hpp"
#include "support/silent_proxy.hpp"
#include "support/test_db.hpp"

namespace platform::pg {
namespace {

Context Bg() { return Context::Background(); }

// Waits (without a time limit of its own) until `sql` on `url` yields "t".
void WaitFor(const std::string& url, const std::string& sql) {
  for (;;) {
    auto v = testing::QueryValue(url, sql);
    ASSERT_TRUE(v.ok()) << v.error().message();
    if (v.value() == "t") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until `db`'s 60-second sleep is running on the server (`running`), or until none is.
void WaitForSleep(const testing::TestDb& db, bool running) {
  WaitFor(testing::WithDatabase(db.url(), "postgres"),
          std::string("SELECT count(*) ") + (running ? "> 0" : "= 0") +
              " FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND state = 'active' AND datname = '" +
              db.name() + "'");
}

// Fibers on one event loop, run on the calling thread; `other` acts meanwhile from a second thread.
void RunFibers(
    const std::vector<std::function<void()>>& bodies, const std::function<void()>& other = [] {}) {
  testsupport::FiberLoop loop;
  for (const auto& body : bodies) loop.Spawn(body);
  loop.RunWith(other);
}

TEST(PgPool, RoundTripsEveryParameterKind) {
  testing::TestDb db;
  auto id = Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  auto when = Time::ParseRfc3339("2024-03-05T19:09:00.123456Z").value();
  auto rows = db.pool().Exec(Bg(), "SELECT $1::text, $2::bigint, $3::float8, $4::bool, $5::timestamptz, $6::uuid, $7::text",
                             {Arg("héllo"), Arg(std::int64_t{-9007199254740993}), Arg(0.1), Arg(true), Arg(when), Arg(id),
                              std::nullopt});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->Text(0, 0), "héllo");
  EXPECT_EQ(rows->Int(0, 1), -9007199254740993);
  EXPECT_EQ(rows->Double(0, 2), 0.1);
  EXPECT_TRUE(rows->Bool(0, 3));
  EXPECT_EQ(rows->TimeAt(0, 4), when);
  EXPECT_EQ(rows->UuidAt(0, 5), id);
  EXPECT_TRUE(rows->IsNull(0, 6));
  EXPECT_EQ(rows->Text(0, 6), "");
  EXPECT_EQ(rows->column("text"), 0);
  EXPECT_EQ(rows->column("nope"), -1);
}

TEST(PgPool, ZeroTimeAndUtcSession) {
  testing::TestDb db;
  auto rows = db.pool().Exec(Bg(), "SELECT $1::timestamptz, $1::timestamptz::text, current_setting('TimeZone')",
                             {Arg(Time())});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_TRUE(rows->TimeAt(0, 0).IsZero());
  EXPECT_EQ(rows->Text(0, 1), "0001-01-01 00:00:00+00");
  EXPECT_EQ(rows->Text(0, 2), "UTC");
}

TEST(PgPool, ServerErrorsCarryMessageAndTag) {
  testing::TestDb db;
  db.Sql("INSERT INTO users (email) VALUES ('taken@example.com')");
  struct Case {
    std::string sql;
    std::vector<Param> params;
    std::string_view tag;
    std::string message;
  };
  std::vector<Case> cases = {
      {"INSERT INTO users (email) VALUES ($1)", {Arg("taken@example.com")}, kUniqueViolation,
       "ERROR: duplicate key value violates unique constraint \"uni_users_email\" (SQLSTATE 23505)"},
      {"SELECT id FROM users WHERE id = $1", {Arg("not-a-uuid")}, kInvalidText,
       "ERROR: invalid input syntax for type uuid: \"not-a-uuid\" (SQLSTATE 22P02)"},
      {"INSERT INTO tweets (x_tweet_id, content, crawl_queue) VALUES ('1', 'c', $1)", {Arg(std::string(21, 'x'))},
       kValueTooLong, "ERROR: value too long for type character varying(20) (SQLSTATE 22001)"},
      {"SELECT * FROM missing", {}, kUndefinedTable,
       "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)"},
      {"SELEC 1", {}, kServer, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
  };
  for (const Case& c : cases) {
    auto r = db.pool().Exec(Bg(), c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_TRUE(r.error().Is(c.tag)) << c.sql;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A failed statement leaves the pool usable, and a failed prepare is not cached.
  for (int i = 0; i < 2; ++i) {
    auto again = db.pool().Exec(Bg(), "SELEC 1");
    EXPECT_TRUE(again.error().Is(kServer));
  }
  EXPECT_TRUE(db.pool().Exec(Bg(), "SELECT 1").ok());
}

TEST(PgPool, QueryFirstReportsNotFound) {
  testing::TestDb db;
  auto r = db.pool().QueryFirst(Bg(), "SELECT id FROM users WHERE email = $1", {Arg("nobody@example.com")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kNotFound));
  EXPECT_EQ(r.error().message(), "record not found");
  db.Sql("INSERT INTO users (email) VALUES ('a@example.com')");
  auto found = db.pool().QueryFirst(Bg(), "SELECT email FROM users WHERE email = $1", {Arg("a@example.com")});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Text(0, 0), "a@example.com");
}

TEST(PgPool, AffectedRows) {
  testing::TestDb db;
  db.Sql("INSERT INTO users (email) VALUES ('a@example.com'), ('b@example.com')");
  auto r = db.pool().Exec(Bg(), "UPDATE users SET identity_label = $1", {Arg("x")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->affected(), 2);
}

TEST(PgPool, FailedStatementsAreLoggedWithoutValues) {
  testing::TestDb db;
  std::vector<std::string> entries;
  std::mutex mu;
  SetDbLogCaptureForTesting([&](std::string_view e) {
    std::lock_guard lock(mu);
    entries.emplace_back(e);
  });
  int line = __LINE__ + 1;
  auto r = db.pool().QueryFirst(Bg(), "SELECT id FROM users WHERE email = $1", {Arg("secret@example.com")});
  SetDbLogCaptureForTesting(nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(entries.size(), 1u);
  const std::string& e = entries[0];
  EXPECT_TRUE(e.starts_with("\r\n")) << e;
  EXPECT_NE(e.find("server/internal/platform/pg/pool_pgtest.cpp:" + std::to_string(line)), std::string::npos) << e;
  EXPECT_NE(e.find("record not found"), std::string::npos) << e;
  EXPECT_NE(e.find("[rows:0]\033[0m SELECT id FROM users WHERE email = $1\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("secret@example.com"), std::string::npos) << e;
}

TEST(PgPool, AcceptsKeyValueConnectionStrings) {
  testing::TestDb db;
  PQconninfoOption* opts = PQconninfoParse(db.url().c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  std::string kv;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && *o->val != '\0') kv += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(opts);
  Pool pool(Options{.conninfo = kv});
  EXPECT_TRUE(pool.Ping(Bg()).ok());
  auto r = pool.Exec(Bg(), "SELECT current_database()");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text(0, 0), db.name());
}

TEST(PgPool, UnreachableServerIsAConnectionError) {
  Pool pool(Options{.conninfo = "postgres://postgres@127.0.0.1:1/none?sslmode=disable"});
  Status st = pool.Ping(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kConnection));
  EXPECT_NE(st.error().message().find("Connection refused"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << st.error().message();
  auto r = pool.Exec(Bg(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kConnection));
  EXPECT_EQ(pool.open_connections(), 0);
}

TEST(PgPool, RecoversAfterItsConnectionsAreKilled) {
  testing::TestDb db;
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  Pool pool(Options{.conninfo = db.url(), .clock = [&now] { return now.load(); }});
  // Open several connections and leave them idle.
  constexpr int kCallers = 4;
  std::vector<std::function<void()>> callers(
      kCallers, [&] { EXPECT_TRUE(pool.Exec(Bg(), "SELECT pg_sleep(0.05)").ok()); });
  RunFibers(callers);
  ASSERT_GE(pool.open_connections(), 1);
  // A connection given back moments ago is reused without a look at its socket; these have been idle
  // for a while when the server ends them.
  now = now.load() + std::chrono::seconds(1);
  auto killed = testing::QueryValue(db.url(), "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                              "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  EXPECT_NE(killed.value(), "0");
  WaitFor(testing::WithDatabase(db.url(), "postgres"),
          "SELECT count(*) = 0 FROM pg_stat_activity WHERE datname = '" + db.name() + "'");
  for (int i = 0; i < 6; ++i) {
    auto r = pool.Exec(Bg(), "SELECT 1");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

TEST(PgPool, StopTokenCancelsARunningStatement) {
  testing::TestDb db;
  std::stop_source stop;
  Context ctx = Context::Background().WithStop(stop.get_token());
  Result<Rows> result = Error("not run");
  RunFibers({[&] { result = db.pool().Exec(ctx, "SELECT pg_sleep(60)"); }}, [&] {
    WaitForSleep(db, true);
    stop.request_stop();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kCancelled));
  EXPECT_EQ(result.error().message(), "timeout: context canceled");
  // The statement is gone from the server and the pool still serves.
  WaitForSleep(db, false);
  EXPECT_TRUE(db.pool().Exec(Bg(), "SELECT 1").ok());
  // A context that already ended runs nothing.
  auto r = db.pool().Exec(ctx, "SELECT 1");
  EXPECT_TRUE(r.error().Is(kCancelled));
}

TEST(PgPool, DeadlineCancelsARunningStatement) {
  testing::TestDb db;
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto r = db.pool().Exec(ctx, "SELECT pg_sleep(60)");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCancelled));
  EXPECT_EQ(r.error().message(), "timeout: context deadline exceeded");
  EXPECT_TRUE(db.pool().Exec(Bg(), "SELECT 1").ok());
}

TEST(PgPool, NeverOpensMoreThanTheMaximum) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 2});
  std::atomic<int> failures{0};
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      RunInFiber([&] {
        for (int j = 0; j < 5; ++j) {
          if (!pool.Exec(Bg(), "SELECT pg_sleep(0.01)").ok()) ++failures;
          if (pool.open_connections() > 2) ++failures;
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.open_connections(), 2);
}

// A lease gives back its connection, or its place when the holder retired it, however the holder
// leaves: with a lost slot the pool of one would have nothing left to give.
TEST(PgPool, AnExceptionWhileALeaseIsHeldLosesNoSlot) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  for (bool retire : {false, true, false}) {
    try {
      Result<Pool::Lease> lease = pool.Acquire(Bg());
      ASSERT_TRUE(lease.ok()) << lease.error().message();
      if (retire) lease.value()->Retire();
      throw std::runtime_error("the holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pool.open_connections(), retire ? 0 : 1) << retire;
    auto r = pool.Exec(Bg().WithTimeout(std::chrono::seconds(30)), "SELECT 1");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(pool.waiting(), 0);
}

// A session of its own that holds advisory lock 42 until Unlock, so statements that take the lock
// wait on the server for as long as the test wants.
class LockHolder {
 public:
  explicit LockHolder(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK);
    PQclear(PQexec(conn_, "SELECT pg_advisory_lock(42)"));
  }
  ~LockHolder() { PQfinish(conn_); }
  void Unlock() { PQclear(PQexec(conn_, "SELECT pg_advisory_unlock(42)")); }

 private:
  PGconn* conn_;
};

TEST(PgPoolFibers, AStatementWaitingOnTheServerDoesNotHoldUpItsThread) {
  testing::TestDb db;
  LockHolder holder(db.url());
  Pool pool(Options{.conninfo = db.url(), .max_connections = 4});
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  std::atomic<bool> quick_done{false};
  RunFibers({[&] {
               auto r = pool.Exec(Bg(), "SELECT pg_advisory_lock(42)");
               EXPECT_TRUE(r.ok()) << r.error().message();
               note("locked");
               EXPECT_TRUE(pool.Exec(Bg(), "SELECT pg_advisory_unlock_all()").ok());
             },
             [&] {
               // Runs while the first fiber's statement waits on the server, on the same thread.
               EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok());
               note("quick");
               quick_done = true;
             }},
            [&] {
              while (!quick_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              holder.Unlock();
            });
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "locked"}));
}

// The cancel request of a statement whose client left goes out while the other fibers of the thread
// go on: here the server takes it only once another fiber has run a statement of its own (and
// connected first, through the same steps of opening).
TEST(PgPoolFibers, ASlowCancelRequestDoesNotHoldUpItsThread) {
  testing::TestDb db;
  testsupport::CancelHoldingProxy proxy(db.url());
  Pool pool(Options{.conninfo = proxy.conninfo(), .max_connections = 4});
  std::stop_source stop;
  Result<Rows> cancelled = Error("not run");
  std::atomic<bool> other_done{false};
  bool other_done_while_held = false;
  RunFibers({[&] { cancelled = pool.Exec(Context::Background().WithStop(stop.get_token()), "SELECT pg_sleep(60)"); },
             [&] {
               while (proxy.received() == 0) EXPECT_TRUE(pool.Exec(Bg(), "SELECT pg_sleep(0.005)").ok());
               EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok());
               other_done = true;
             }},
            [&] {
              WaitForSleep(db, true);
              stop.request_stop();
              while (proxy.received() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
              // Bounded only so that a blocked thread fails the test instead of hanging it.
              for (int i = 0; i < 2000 && !other_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              other_done_while_held = other_done && proxy.held() > 0;
              proxy.Release();
            });
  EXPECT_TRUE(other_done_while_held);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "timeout: context canceled");
  WaitForSleep(db, false);
}

// Fibers of two threads' loops: those of one loop share its connection, the other waits its turn.
TEST(PgPoolFibers, FibersOfTwoThreadsShareFewConnections) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  std::atomic<int> ok{0};
  constexpr int kFibers = 8;
  std::vector<std::function<void()>> bodies;
  bodies.reserve(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    bodies.push_back([&] {
      for (int j = 0; j < 5; ++j) ok += pool.Exec(Bg(), "SELECT pg_sleep(0.001)").ok() ? 1 : 0;
    });
  }
  RunFibers(bodies, [&] {
    RunInFiber([&] {
      for (int j = 0; j < 10; ++j) ok += pool.Exec(Bg(), "SELECT 1").ok() ? 1 : 0;
    });
  });
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(pool.open_connections(), 1);
  EXPECT_EQ(pool.waiting(), 0);
}

TEST(PgPoolFibers, StopAndDeadlineCancelAStatementInAFiber) {
  testing::TestDb db;
  std::stop_source stop;
  Result<Rows> stopped = Error("not run");
  Result<Rows> late = Error("not run");
  RunFibers({[&] {
               stopped =
                   db.pool().Exec(Context::Background().WithStop(stop.get_token()), "SELECT pg_sleep(60)");
             },
             [&] {
               late = db.pool().Exec(Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                                     "SELECT pg_sleep(61)");
             }},
            [&] {
              WaitForSleep(db, true);
              stop.request_stop();
            });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "timeout: context canceled");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "timeout: context deadline exceeded");
  EXPECT_TRUE(db.pool().Exec(Bg(), "SELECT 1").ok());
}

// ---- statements of several requests in one pipeline ----
//
// A pool of one connection, open and idle, makes the fibers of one thread share it: each fiber's
// statement travels behind the others' with a Sync of its own.

// Runs one statement per context on `pool` (one connection, opened first), each in its own fiber, then
// `other` on a second thread once every statement has gone out; `queued` tells how many fibers were
// waiting for a connection of their own then (none: they all shared the one), `returned` counts the
// fibers back from their statement.
std::vector<Result<Rows>> RunInOnePipeline(
    Pool& pool, const std::vector<Context>& contexts,
    const std::vector<std::pair<std::string, std::vector<Param>>>& statements,
    const std::function<void()>& other, int& queued, std::atomic<int>* returned = nullptr) {
  EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok());
  std::vector<Result<Rows>> results(statements.size(), Error("not run"));
  std::atomic<bool> all_sent{false};
  std::vector<std::function<void()>> bodies;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    bodies.push_back([&, i] {
      results[i] = pool.Exec(contexts[i], statements[i].first, statements[i].second);
      if (returned != nullptr) ++*returned;
    });
  }
  // Fibers start in order and each runs until it waits, that is until its statement went out.
  bodies.push_back([&] {
    queued = pool.waiting();
    all_sent = true;
  });
  RunFibers(bodies, [&] {
    while (!all_sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other();
  });
  return results;
}

// Every statement waits for the lock that LockHolder keeps until it is unlocked.
const std::string kGated =
    "INSERT INTO marks (who) SELECT $1::int FROM (SELECT pg_advisory_xact_lock(42)) l RETURNING who";

std::string WhoWaitsForALock(const testing::TestDb& db) {
  return "SELECT count(*) > 0 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
         db.name() + "'";
}

// Each request gets its own answer, in the order the statements were sent, and one's error stays its
// own; with prepared statements and with unnamed ones alike (a transaction pooler in front).
TEST(PgPoolPipeline, AnswersInOrderAndErrorsStayWithTheirRequest) {
  testing::TestDb db;
  ASSERT_TRUE(db.pool().Exec(Bg(), "CREATE TABLE marks (seq serial, who int)").ok());
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared statements" : "unnamed statements");
    db.Sql("TRUNCATE marks");
    LockHolder holder(db.url());
    Pool pool(Options{.conninfo = db.url(), .max_connections = 1, .prepared_statements = prepared});
    constexpr int kRequests = 6;
    constexpr int kFailing = 3;
    std::vector<std::pair<std::string, std::vector<Param>>> statements;
    statements.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      // The failing one names a uuid that is none, after its row went in: its own transaction undoes it.
      statements.push_back({kGated + ", $2::uuid",
                            {Arg(i), Arg(i == kFailing ? "bad" : "00000000-0000-0000-0000-000000000001")}});
    }
    int queued = -1;
    auto results = RunInOnePipeline(
        pool, std::vector<Context>(kRequests, Bg()), statements,
        [&] {
          WaitFor(testing::WithDatabase(db.url(), "postgres"), WhoWaitsForALock(db));
          holder.Unlock();
        },
        queued);
    EXPECT_EQ(queued, 0);
    for (int i = 0; i < kRequests; ++i) {
      if (i == kFailing) {
        ASSERT_FALSE(results[i].ok());
        EXPECT_TRUE(results[i].error().Is(kInvalidText)) << results[i].error().message();
        continue;
      }
      ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().message();
      EXPECT_EQ(results[i]->Int(0, 0), i);
    }
    auto order = testing::QueryValue(db.url(), "SELECT string_agg(who::text, ',' ORDER BY seq) FROM marks");
    ASSERT_TRUE(order.ok()) << order.error().message();
    EXPECT_EQ(order.value(), "0,1,2,4,5");
    EXPECT_EQ(pool.open_connections(), 1);
    // The session's prepared statements: none at all when they are unnamed.
    auto named = pool.Exec(Bg(), "SELECT count(*) FROM pg_prepared_statements");
    ASSERT_TRUE(named.ok()) << named.error().message();
    EXPECT_EQ(named->Int(0, 0) > 0, prepared);
  }
}

// A connection lost with several requests in flight fails exactly those, and the pool replaces it.
TEST(PgPoolPipeline, ALostConnectionFailsTheRequestsInFlight) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  constexpr int kRequests = 4;
  std::vector<std::pair<std::string, std::vector<Param>>> statements = {{"SELECT pg_sleep(60)", {}}};
  for (int i = 1; i < kRequests; ++i) statements.push_back({"SELECT $1::int", {Arg(i)}});
  int queued = -1;
  auto results = RunInOnePipeline(
      pool, std::vector<Context>(kRequests, Bg()), statements,
      [&] {
        WaitForSleep(db, true);
        auto killed = testing::QueryValue(db.url(),
                                          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                          "WHERE datname = current_database() AND pid <> pg_backend_pid()");
        EXPECT_TRUE(killed.ok() && killed.value() != "0");
      },
      queued);
  EXPECT_EQ(queued, 0);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(results[i].ok()) << i;
    EXPECT_TRUE(results[i].error().Is(kConnection)) << i << ": " << results[i].error().message();
  }
  EXPECT_EQ(pool.open_connections(), 0);
  RunFibers({[&] { EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok()); }});
  EXPECT_EQ(pool.open_connections(), 1);
}

// A request whose client leaves while its statement waits in the pipeline (running itself with others
// behind it, or queued behind another) stops waiting at once; nothing of the pipeline is cancelled, so
// every statement runs to its end and the others get their answers.
TEST(PgPoolPipeline, ARequestThatLeavesCancelsNoNeighbour) {
  testing::TestDb db;
  ASSERT_TRUE(db.pool().Exec(Bg(), "CREATE TABLE marks (seq serial, who int)").ok());
  for (int leaver : {0, 1}) {
    ASSERT_TRUE(db.pool().Exec(Bg(), "DELETE FROM marks").ok());
    LockHolder holder(db.url());
    Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
    constexpr int kRequests = 3;
    std::stop_source leave;
    std::vector<Context> contexts(kRequests, Bg());
    contexts[leaver] = Bg().WithStop(leave.get_token());
    std::vector<std::pair<std::string, std::vector<Param>>> statements;
    statements.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) statements.push_back({kGated, {Arg(i)}});
    int queued = -1;
    std::atomic<int> returned{0};
    auto results = RunInOnePipeline(
        pool, contexts, statements,
        [&] {
          WaitFor(testing::WithDatabase(db.url(), "postgres"), WhoWaitsForALock(db));
          leave.request_stop();
          // Only the leaver can return before the unlock. Bounded so that one that never returns fails
          // the test instead of hanging it.
          for (int i = 0; i < 2000 && returned == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          EXPECT_EQ(returned.load(), 1) << leaver;
          holder.Unlock();
        },
        queued, &returned);
    EXPECT_EQ(queued, 0);
    for (int i = 0; i < kRequests; ++i) {
      if (i == leaver) {
        ASSERT_FALSE(results[i].ok()) << leaver;
        EXPECT_EQ(results[i].error().message(), "timeout: context canceled");
      } else {
        EXPECT_TRUE(results[i].ok()) << leaver << "/" << i << ": " << results[i].error().message();
      }
    }
    auto marks = testing::QueryValue(db.url(), "SELECT string_agg(who::text, ',' ORDER BY seq) FROM marks");
    ASSERT_TRUE(marks.ok()) << marks.error().message();
    EXPECT_EQ(marks.value(), "0,1,2") << leaver;  // the leaver's statement too: it was not cancelled
    EXPECT_EQ(pool.open_connections(), 1) << leaver;
  }
}

// When every request in flight has left, what runs on the server is only theirs: it is cancelled.
TEST(PgPoolPipeline, StatementsOfRequestsThatAllLeftAreCancelled) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  std::stop_source leave;
  std::vector<Context> contexts(2, Bg().WithStop(leave.get_token()));
  int queued = -1;
  auto results = RunInOnePipeline(
      pool, contexts, {{"SELECT pg_sleep(60)", {}}, {"SELECT 1", {}}},
      [&] {
        WaitForSleep(db, true);
        leave.request_stop();
      },
      queued);
  EXPECT_EQ(queued, 0);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kCancelled));
  }
  WaitForSleep(db, false);
  RunFibers({[&] { EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok()); }});
}

TEST(PgPool, WaitersAreServedInArrivalOrder) {
  testing::TestDb db;
  ASSERT_TRUE(db.pool().Exec(Bg(), "CREATE TABLE arrivals (seq serial, n int)").ok());
  LockHolder holder(db.url());
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  // The only connection waits on the lock; the others queue up one after another.
  // Each caller a fiber on a thread of its own, as requests of several socket threads.
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    RunInFiber([&] { EXPECT_TRUE(pool.Exec(Bg(), "SELECT pg_advisory_lock(42), pg_advisory_unlock(42)").ok()); });
  });
  while (pool.open_connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i <= 5; ++i) {
    threads.emplace_back([&pool, i] {
      RunInFiber([&] { EXPECT_TRUE(pool.Exec(Bg(), "INSERT INTO arrivals (n) VALUES ($1)", {Arg(i)}).ok()); });
    });
    while (pool.waiting() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  holder.Unlock();
  for (auto& t : threads) t.join();
  auto order = testing::QueryValue(db.url(), "SELECT string_agg(n::text, ',' ORDER BY seq) FROM arrivals");
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_EQ(order.value(), "1,2,3,4,5");
}

// A queued read goes out with the request's next statement (its rows predate what happens after that
// statement returned) and answers the same read of that request once.
TEST(PgPoolReadAhead, TravelsWithTheNextStatementAndAnswersOnce) {
  testing::TestDb db;
  db.Sql("INSERT INTO users (email, identity_label) VALUES ('a@example.com', 'before')");
  const std::string read = "SELECT identity_label FROM users WHERE email = $1";
  Context ctx = Pool::QueueRead(Bg(), read, {Arg("a@example.com")});
  ASSERT_TRUE(db.pool().Exec(ctx, "SELECT 1").ok());
  db.Sql("UPDATE users SET identity_label = 'after'");

  auto other = db.pool().Exec(ctx, read, {Arg("b@example.com")});  // other parameters: asked anew
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  auto first = db.pool().Exec(ctx, read, {Arg("a@example.com")});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Text(0, 0), "before");
  auto again = db.pool().Exec(ctx, read, {Arg("a@example.com")});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Text(0, 0), "after");
  // Contexts without the queue never see its rows.
  EXPECT_EQ(db.pool().Exec(Bg(), read, {Arg("a@example.com")})->Text(0, 0), "after");

  // A queued read that is itself the next statement goes out once, as that statement.
  Context solo = Pool::QueueRead(Bg(), read, {Arg("a@example.com")});
  auto direct = db.pool().Exec(solo, read, {Arg("a@example.com")});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->Text(0, 0), "after");
  EXPECT_TRUE(solo.read_ahead()->reads.at(0).sent);
  EXPECT_FALSE(solo.read_ahead()->reads.at(0).rows.has_value());
}

// An error on either side stays with its own statement, and the connection stays in service.
void ExpectReadAheadErrorsStayWithTheirOwnStatement(testing::TestDb& db, Pool& pool) {
  db.Sql("INSERT INTO users (email, identity_label) VALUES ('a@example.com', 'before')");
  const std::string read = "SELECT identity_label FROM users WHERE id = $1::uuid OR email = $2";
  struct Case {
    std::string name;
    std::string statement_arg;  // a uuid for the statement; "bad" fails it
    std::string read_arg;       // likewise for the queued read
  };
  const std::string ok = "00000000-0000-0000-0000-000000000001";
  for (const Case& c : std::vector<Case>{{"statement fails", "bad", ok}, {"read fails", ok, "bad"}}) {
    db.Sql("UPDATE users SET identity_label = 'before'");
    Context ctx = Pool::QueueRead(Bg(), read, {Arg(c.read_arg), Arg("a@example.com")});
    auto statement = pool.Exec(ctx, "SELECT $1::uuid", {Arg(c.statement_arg)});
    EXPECT_EQ(statement.ok(), c.statement_arg == ok) << c.name;
    if (!statement.ok()) {
      EXPECT_TRUE(statement.error().Is(kInvalidText)) << c.name;
    }
    db.Sql("UPDATE users SET identity_label = 'after'");
    // The read was skipped or failed: it runs now, on its own, and tells its own outcome.
    auto rows = pool.Exec(ctx, read, {Arg(c.read_arg), Arg("a@example.com")});
    if (c.read_arg == ok) {
      ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
      EXPECT_EQ(rows->Text(0, 0), "after") << c.name;
    } else {
      ASSERT_FALSE(rows.ok()) << c.name;
      EXPECT_TRUE(rows.error().Is(kInvalidText)) << c.name;
    }
    EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok()) << c.name;
    EXPECT_EQ(pool.open_connections(), 1) << c.name;
  }
}

TEST(PgPoolReadAhead, ErrorsStayWithTheirOwnStatement) {
  testing::TestDb db;
  ExpectReadAheadErrorsStayWithTheirOwnStatement(db, db.pool());
}

TEST(PgPoolReadAhead, ErrorsStayWithTheirOwnStatementWithUnnamedStatements) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1, .prepared_statements = false});
  ExpectReadAheadErrorsStayWithTheirOwnStatement(db, pool);
}

// ---- the pool's statement limit: a call whose context has no deadline of its own ----

TEST(PgPoolLimit, AWaitForAFreeConnectionEndsAtTheLimit) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1, .statement_timeout = std::chrono::milliseconds(200)});
  Result<Pool::Lease> held = pool.Acquire(Bg());
  ASSERT_TRUE(held.ok()) << held.error().message();
  Result<Rows> r = pool.Exec(Bg(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout: context deadline exceeded");
  EXPECT_EQ(pool.waiting(), 0);
  held = Error("given back");
  EXPECT_TRUE(pool.Exec(Bg(), "SELECT 1").ok());
  EXPECT_EQ(pool.open_connections(), 1);
}

// Past the limit the statement is cancelled on the server and its connection retired; the pool
// serves on with a new one. An earlier deadline of the caller's still wins.
TEST(PgPoolLimit, AStatementPastTheLimitIsCancelled) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1, .statement_timeout = std::chrono::milliseconds(300)});
  Result<Rows> r = pool.Exec(Bg(), "SELECT pg_sleep(60)");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kCancelled));
  EXPECT_EQ(r.error().message(), "timeout: context deadline exceeded");
  WaitForSleep(db, false);
  r = pool.Exec(Bg(), "SELECT pg_sleep(0.1), 7");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Int(0, 1), 7);
  EXPECT_LE(pool.open_connections(), 1);
  Pool unlimited(Options{.conninfo = db.url()});
  r = unlimited.Exec(Bg().WithTimeout(std::chrono::milliseconds(100)), "SELECT pg_sleep(60)");
  EXPECT_EQ(r.error().message(), "timeout: context deadline exceeded");
}

// A request's statements share one limit: each ends at what the earlier ones left of it, so a request
// that makes many calls cannot hold the database longer than one could.
TEST(PgPoolLimit, TheStatementsOfARequestShareTheLimit) {
  testing::TestDb db;
  Pool pool(Options{.conninfo = db.url(), .statement_timeout = std::chrono::milliseconds(700)});
  const Context request = Bg().WithDatabaseWait(std::make_shared<DatabaseWait>());
  Result<Rows> first = pool.Exec(request, "SELECT pg_sleep(0.4)");
  Result<Rows> second = pool.Exec(request, "SELECT pg_sleep(0.4)");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "timeout: context deadline exceeded");
  // With nothing left, a call fails before it queues or sends anything.
  EXPECT_FALSE(pool.Exec(request, "SELECT 1").ok());
  // Another request, or a caller without a request (the workers), has the whole limit again.
  EXPECT_TRUE(pool.Exec(Bg().WithDatabaseWait(std::make_shared<DatabaseWait>()), "SELECT pg_sleep(0.4)").ok());
  EXPECT_TRUE(pool.Exec(Bg(), "SELECT pg_sleep(0.4)").ok());
}

// A server that takes the connection and never answers: opening ends at the connection string's own
// connect time-out, even without a deadline.
TEST(PgPoolLimit, OpeningEndsAtTheConnectTimeout) {
  testing::TestDb db;
  testsupport::SilentProxy silent(db.url());
  silent.GoSilent();
  Pool pool(Options{.conninfo = silent.conninfo() + " connect_timeout=2"});
  Status st = pool.Ping(Bg());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kConnection));
  EXPECT_EQ(st.error().message(), "timeout: no connection to the database within 2s");
  EXPECT_EQ(pool.open_connections(), 0);
}

}  // namespace
}  // namespace platform::pg
