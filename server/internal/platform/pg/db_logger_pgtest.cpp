/*
 * Compares the text of log entries, colour codes included, with what the Format functions return,
 * then captures whole entries through the test hook. The last test runs statements through pools
 * on a test database with a fake clock, so that slowness does not depend on real time. The capture
 * is shared by the whole process, so each test that sets it also clears it before its local
 * variables go away.
 */
#include "platform/pg/db_logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "platform/pg/pool.hpp"
#include "support/test_db.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;

// Covers rounding (1234567 ns gives 1.235 ms), an unknown row count (-1 gives "-") and padding to
// three decimals (250500 us gives 250.500 ms).
TEST(DbLogger, EntryFormats) {
  EXPECT_EQ(FormatStatementError("repo/user.cpp:12", "record not found", 1234567ns, 0, "SELECT 1 WHERE a = $1"),
            "\033[31;1mrepo/user.cpp:12 \033[35;1mrecord not found\n\033[0m\033[33m[1.235ms] \033[34;1m[rows:0]\033[0m "
            "SELECT 1 WHERE a = $1");
  EXPECT_EQ(FormatStatementError("f.cpp:1", "boom", 0ns, -1, "X"),
            "\033[31;1mf.cpp:1 \033[35;1mboom\n\033[0m\033[33m[0.000ms] \033[34;1m[rows:-]\033[0m X");
  EXPECT_EQ(FormatSlowStatement("f.cpp:9", 200ms, 250500us, 3, "SELECT 2"),
            "\033[32mf.cpp:9 \033[33mSLOW SQL >= 200ms\n\033[0m\033[31;1m[250.500ms] \033[33m[rows:3]\033[35m SELECT 2"
            "\033[0m");
  EXPECT_EQ(FormatInitFailure("server/cmd/server/main.cpp:40", "dial error"),
            "\033[35mserver/cmd/server/main.cpp:40\n\033[0m\033[31m[error] \033[0mfailed to initialize database, got "
            "error dial error");
}

// An error may quote a client's value: only the entry's own layout breaks lines and sets colours.
TEST(DbLogger, ValuesHaveTheirControlCharactersEscaped) {
  // The line feed, escape and tab must come out as visible text (a backslash and "n", for
  // instance), while the entry's own codes stay real control characters.
  EXPECT_EQ(FormatStatementError("f.cpp:1", "invalid input \"a\nb\x1b[2J\"", 0ns, 0, "SELECT\t1"),
            "\033[31;1mf.cpp:1 \033[35;1minvalid input \"a\\nb\\x1b[2J\"\n\033[0m\033[33m[0.000ms] \033[34;1m[rows:0]"
            "\033[0m SELECT\\t1");
  EXPECT_EQ(FormatInitFailure("f.cpp:2", "refused\r\n"),
            "\033[35mf.cpp:2\n\033[0m\033[31m[error] \033[0mfailed to initialize database, got error refused\\r\\n");
  EXPECT_NE(FormatSlowStatement("f.cpp:3", 200ms, 300ms, 1, "SELECT\n2").find("\033[35m SELECT\\n2\033[0m"),
            std::string::npos);
}

TEST(DbLogger, EntriesStartWithALineBreakAndTheTime) {
  std::vector<std::string> entries;
  SetDbLogCaptureForTesting([&](std::string_view e) { entries.emplace_back(e); });
  // The call site is a default argument, evaluated here, so the entry names this test file and not
  // the logger.
  LogInitFailure("refused");
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // sink pointing at a dead `entries`.
  SetDbLogCaptureForTesting(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(entries[0], std::regex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                      "\033\\[35mserver/internal/platform/pg/db_logger_pgtest.cpp:[0-9]+\n"
                                                      "[^\n]*refused\n")))
      << entries[0];
}

// The pool logs slow statements; a clock that moves 250 ms per reading makes every statement slow.
TEST(DbLogger, PoolReportsSlowStatements) {
  testing::TestDb db;
  // Each reading moves the clock on: a call reads it as it starts, as its connection goes back and as
  // it ends, so the statement seems to take 250 ms.
  std::atomic<std::int64_t> ticks{0};
  Pool pool(Options{.conninfo = db.url(), .clock = [&] {
                      return std::chrono::steady_clock::time_point(125ms * ticks.fetch_add(1));
                    }});
  std::vector<std::string> entries;
  std::mutex mu;
  SetDbLogCaptureForTesting([&](std::string_view e) {
    std::lock_guard lock(mu);
    entries.emplace_back(e);
  });
  // The series from 1 to 3 returns three rows, hence [rows:3] below; the default threshold of 200
  // ms lies under the 250 ms the statement seems to take.
  auto r = pool.Exec(Context::Background(), "SELECT x FROM generate_series(1, $1) x", {Arg(3)});
  // This pool's clock advances just as fast, yet only one entry is expected in all: a threshold of
  // 0 turns the slow log off rather than reporting every statement.
  Pool quiet(Options{.conninfo = db.url(), .slow_threshold = 0ms, .clock = [&] {
                       return std::chrono::steady_clock::time_point(125ms * ticks.fetch_add(1));
                     }});
  auto q = quiet.Exec(Context::Background(), "SELECT 1");
  SetDbLogCaptureForTesting(nullptr);
  ASSERT_TRUE(r.ok() && q.ok());
  ASSERT_EQ(entries.size(), 1u);
  // The logged SQL still shows $1, not the value 3 that was sent for it.
  EXPECT_NE(entries[0].find("SLOW SQL >= 200ms\n\033[0m\033[31;1m[250.000ms] \033[33m[rows:3]\033[35m SELECT x FROM "
                            "generate_series(1, $1) x\033[0m\n"),
            std::string::npos)
      << entries[0];
}

}  // namespace
}  // namespace platform::pg
