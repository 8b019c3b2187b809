// Named statements where a server connection may lack a name: behind a transaction pooler, after a
// schema change, on a server gone read-only or ending the session.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg/pool.hpp"
#include "support/fiber_loop.hpp"
#include "support/pgbouncer.hpp"
#include "support/test_db.hpp"

namespace platform::pg {
namespace {

Context Bg() { return Context::Background(); }

// The name the pool's (one) server connection holds for `sql`; "" when it holds none.
std::string PreparedName(Pool& pool, const std::string& sql) {
  auto lease = pool.Acquire(Bg());
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return "";
  std::string quoted;
  for (char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  auto rows = lease.value()->RunSimple(Bg(), ("SELECT name FROM pg_prepared_statements WHERE statement = '" + quoted + "'").c_str());
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  return rows.ok() && !rows->empty() ? std::string(rows->Text(0, 0)) : "";
}

void RunSimple(Pool& pool, const std::string& sql) {
  auto lease = pool.Acquire(Bg());
  ASSERT_TRUE(lease.ok());
  auto rows = lease.value()->RunSimple(Bg(), sql.c_str());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
}

TEST(PgStatementNames, OneStatementHasOneNameOnEveryConnectionOfASchemaVersion) {
  testing::TestDb db;
  const std::string sql = "SELECT $1::int + 1";
  Pool first(Options{.conninfo = db.url(), .max_connections = 1, .schema_version = 9});
  Pool second(Options{.conninfo = db.url(), .max_connections = 1, .schema_version = 9});
  Pool later(Options{.conninfo = db.url(), .max_connections = 1, .schema_version = 10});
  for (Pool* pool : {&first, &second, &later}) {
    auto rows = pool->Exec(Bg(), sql, {Arg(41)});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(rows->Int(0, 0), 42);
  }
  const std::string name = PreparedName(first, sql);
  EXPECT_EQ(name, Connection::StatementNameOf(sql, {}, 9));
  EXPECT_EQ(name.size(), 18u) << name;
  EXPECT_EQ(PreparedName(second, sql), name);
  EXPECT_EQ(PreparedName(later, sql), Connection::StatementNameOf(sql, {}, 10));
  EXPECT_NE(Connection::StatementNameOf(sql, {}, 10), name);
  EXPECT_NE(Connection::StatementNameOf(sql, {23}, 9), name);
  EXPECT_NE(Connection::StatementNameOf("SELECT $1::int + 2", {}, 9), name);

  // A version set once the migrations ran names the statements of connections already open.
  later.SetSchemaVersion(11);
  ASSERT_TRUE(later.Exec(Bg(), sql, {Arg(1)}).ok());
  EXPECT_NE(PreparedName(later, sql), "");
  auto names = later.Exec(Bg(), "SELECT count(*) FROM pg_prepared_statements WHERE name = $1",
                          {Arg(Connection::StatementNameOf(sql, {}, 11))});
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->Int(0, 0), 1);
}

// The statement and the read that travels with it share one implicit transaction: whichever of them
// finds its name missing, the batch runs again whole, and the insert happens once.
TEST(PgStatementNames, ABatchWhoseNameIsMissingRunsAgainWholeAndOnce) {
  testing::TestDb db;
  db.Sql("CREATE TABLE marks (n int NOT NULL)");
  const std::string insert = "INSERT INTO marks (n) VALUES ($1)";
  const std::string count = "SELECT count(*) FROM marks WHERE n = $1";
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  ASSERT_TRUE(pool.Exec(Bg(), insert, {Arg(0)}).ok());
  ASSERT_TRUE(pool.Exec(Bg(), count, {Arg(0)}).ok());
  int n = 0;
  for (const std::string* missing : {&count, &insert}) {
    ++n;
    const std::string name = PreparedName(pool, *missing);
    ASSERT_FALSE(name.empty()) << *missing;
    // The server connection loses the name, as another one behind a pooler never had it.
    ASSERT_NO_FATAL_FAILURE(RunSimple(pool, "DEALLOCATE " + name));
    Context ctx = Pool::QueueRead(Bg(), count, {Arg(n)});
    auto inserted = pool.Exec(ctx, insert, {Arg(n)});
    ASSERT_TRUE(inserted.ok()) << *missing << ": " << inserted.error().message();
    EXPECT_EQ(inserted->affected(), 1) << *missing;
    auto seen = pool.Exec(ctx, count, {Arg(n)});  // the read's rows, from the second try
    ASSERT_TRUE(seen.ok()) << *missing;
    EXPECT_EQ(seen->Int(0, 0), 1) << *missing;
    auto rows = testing::QueryValue(db.url(), "SELECT count(*) FROM marks WHERE n = " + std::to_string(n));
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.value(), "1") << *missing;
    EXPECT_EQ(PreparedName(pool, *missing), name) << "prepared again";
  }
  EXPECT_EQ(pool.open_connections(), 1);
}

TEST(PgStatementNames, AColumnTypeChangedBetweenTwoRequestsCostsARetry) {
  testing::TestDb db;
  db.Sql("CREATE TABLE typed (v int NOT NULL); INSERT INTO typed VALUES (7)");
  const std::string sql = "SELECT v FROM typed";
  Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Exec(Bg(), sql).ok());
  db.Sql("ALTER TABLE typed ALTER COLUMN v TYPE text");
  for (int i = 0; i < 2; ++i) {  // the second runs the statement prepared afresh
    auto rows = pool.Exec(Bg(), sql);
    ASSERT_TRUE(rows.ok()) << i << ": " << rows.error().message();
    EXPECT_EQ(rows->Text(0, 0), "7");
  }
  EXPECT_EQ(pool.open_connections(), 1);
}

// A session that can no longer write, or that the server ends, answers its request with the error and
// is replaced: the next request opens a session that can.
TEST(PgStatementNames, AReadOnlyOrEndedSessionIsReplaced) {
  testing::TestDb db;
  db.Sql("CREATE TABLE marks (n int NOT NULL)");
  struct Case {
    std::string name;
    std::string fence;    // run on the pool's session before the write
    std::string failing;  // the statement that meets it
  };
  const std::vector<Case> cases = {
      // What a primary fenced with default_transaction_read_only and a reload looks like to a session.
      {"read-only", "SET default_transaction_read_only = on", "INSERT INTO marks (n) VALUES (1)"},
      {"admin shutdown", "SELECT 1", "SELECT pg_terminate_backend(pg_backend_pid())"},
  };
  for (const Case& c : cases) {
    Pool pool(Options{.conninfo = db.url(), .max_connections = 1});
    ASSERT_NO_FATAL_FAILURE(RunSimple(pool, c.fence));
    auto failed = pool.Exec(Bg(), c.failing);
    EXPECT_FALSE(failed.ok()) << c.name;
    for (int i = 0; i < 2; ++i) {
      auto written = pool.Exec(Bg(), "INSERT INTO marks (n) VALUES (2)");
      EXPECT_TRUE(written.ok()) << c.name << ": " << written.error().message();
    }
  }
  auto rows = testing::QueryValue(db.url(), "SELECT string_agg(n::text, ',' ORDER BY n) FROM marks");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), "2,2,2,2");  // the failed write was not tried again behind the caller's back
}

// Clients outnumber the pooler's server connections, which are recycled and ended mid-load: every
// request is answered, whatever server connection each statement lands on.
TEST(PgStatementNames, NamedStatementsThroughATransactionPooler) {
  testing::TestDb db;
  db.Sql("CREATE TABLE marks (fiber int NOT NULL, n int NOT NULL)");
  testsupport::PgBouncer bouncer(db.url(), /*server_connections=*/2);
  ASSERT_TRUE(bouncer.WaitUntilServing()) << bouncer.Log();
  Pool pool(Options{.conninfo = bouncer.Url(db.url()), .max_connections = 6, .schema_version = 3});
  constexpr int kFibers = 6;
  constexpr int kRounds = 60;
  std::atomic<int> errors{0};
  std::atomic<int> answered{0};
  auto load = [&](int fiber, int from) {
    for (int n = from; n < from + kRounds; ++n) {
      Context ctx = Pool::QueueRead(Bg(), "SELECT count(*) FROM marks WHERE fiber = $1", {Arg(fiber)});
      auto inserted = pool.Exec(ctx, "INSERT INTO marks (fiber, n) VALUES ($1, $2)", {Arg(fiber), Arg(n)});
      auto seen = pool.Exec(ctx, "SELECT count(*) FROM marks WHERE fiber = $1", {Arg(fiber)});
      auto sum = pool.Exec(Bg(), "SELECT $1::int + $2::int", {Arg(fiber), Arg(n)});
      if (!inserted.ok() || !seen.ok() || !sum.ok()) {
        ++errors;
        ADD_FAILURE() << (!inserted.ok() ? inserted.error().message()
                                          : !seen.ok() ? seen.error().message() : sum.error().message());
        continue;
      }
      if (seen->Int(0, 0) == n + 1 && sum->Int(0, 0) == fiber + n) ++answered;
    }
  };
  auto run = [&](int from, const std::function<void()>& meanwhile) {
    testsupport::FiberLoop loop;
    for (int f = 0; f < kFibers; ++f) loop.Spawn([&load, f, from] { load(f, from); });
    loop.RunWith(meanwhile);
  };
  // Mid-load, the pooler closes each server connection once it is released.
  run(0, [&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(bouncer.Admin("RECONNECT")) << bouncer.Log();
    }
  });
  // Its idle server connections ended by the server: the next ones are new and know no name.
  auto killed = testing::QueryValue(db.url(), "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                              "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  for (int i = 0; i < 100; ++i) {
    auto left = testing::QueryValue(db.url(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                              "AND pid <> pg_backend_pid()");
    if (left.ok() && left.value() == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pooler sees them close
  run(kRounds, [] {});
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(answered.load(), 2 * kFibers * kRounds);
  auto rows = testing::QueryValue(db.url(), "SELECT count(*) = count(DISTINCT (fiber, n)) FROM marks");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), "t") << "a write went twice";
}

}  // namespace
}  // namespace platform::pg
