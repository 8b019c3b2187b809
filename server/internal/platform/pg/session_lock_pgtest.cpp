#include "platform/pg/session_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/silent_proxy.hpp"
#include "support/test_db.hpp"

namespace platform::pg {
namespace {

constexpr std::int64_t kKey = 424242;

// The lock's entries in this test's database (tests run side by side, each in a database of its own).
std::string Holders() {
  return "FROM pg_locks WHERE locktype = 'advisory' AND objid = " + std::to_string(kKey) +
         " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
}

// A session's locks go when its backend has ended, a moment after the client left or was terminated.
void WaitUntilFree(testing::TestDb& db) {
  for (int i = 0; i < 200 && db.Value("SELECT count(*) " + Holders()) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Holds(SessionLock& lock) {
  Result<bool> held = lock.Hold(Context::Background());
  EXPECT_TRUE(held.ok()) << held.error().message();
  return held.ok() && held.value();
}

TEST(SessionLock, OneHolderAtATimeUntilItLetsGo) {
  testing::TestDb db;
  SessionLock first(db.url(), kKey), second(db.url(), kKey), other_key(db.url(), kKey + 1);
  EXPECT_TRUE(Holds(first));
  EXPECT_FALSE(Holds(second));
  EXPECT_TRUE(Holds(other_key));
  EXPECT_TRUE(Holds(first));  // asking again keeps one hold, not two
  first.Release();
  WaitUntilFree(db);
  EXPECT_TRUE(Holds(second));
  EXPECT_FALSE(Holds(first));
  second.Release();
  WaitUntilFree(db);
  EXPECT_TRUE(Holds(first));  // a single hold: one release freed it
}

TEST(SessionLock, HolderWhoseSessionEndsLosesTheLockAndAnotherTakesIt) {
  testing::TestDb db;
  SessionLock first(db.url(), kKey), second(db.url(), kKey);
  ASSERT_TRUE(Holds(first));
  // The holder's session goes away, as when its server restarts or the process dies.
  db.Sql("SELECT pg_terminate_backend(pid) " + Holders());
  WaitUntilFree(db);
  EXPECT_TRUE(Holds(second));
  // The first notices, opens a new session and finds the lock taken.
  EXPECT_FALSE(Holds(first));
  second.Release();
  WaitUntilFree(db);
  EXPECT_TRUE(Holds(first));
}

// A lock on a server that takes no writes (a standby, a primary fenced read-only) would lead beside
// the primary's holder: it is an error, whether the string lets libpq pass such a server or not.
TEST(SessionLock, ReadOnlyServerIsAnErrorNotAHold) {
  testing::TestDb db;
  db.Sql("ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on");
  const std::string& url = db.url();
  const char* join = url.find('?') == std::string::npos ? "?" : "&";
  for (const std::string& target : {url, url + join + "target_session_attrs=any"}) {
    SCOPED_TRACE(target);
    SessionLock lock(target, kKey);
    Result<bool> held = lock.Hold(Context::Background());
    EXPECT_FALSE(held.ok());
  }
  EXPECT_EQ(db.Value("SELECT count(*) " + Holders()), "0");
}

TEST(SessionLock, UnreachableServerIsAnErrorNotAHold) {
  SessionLock lock("postgres://nobody@127.0.0.1:1/none?connect_timeout=2", kKey);
  Result<bool> held = lock.Hold(Context::Background());
  EXPECT_FALSE(held.ok());
}

// A server that goes silent under a holder: asking ends at the limit, as a "no", and once the server
// is back (its old connections dropped) the holder takes the lock again on a new session.
TEST(SessionLock, SilentServerIsANoAtTheLimitAndTheLockComesBack) {
  testing::TestDb db;
  testsupport::SilentProxy proxy(db.url());
  SessionLock lock(proxy.conninfo(), kKey, std::chrono::milliseconds(300));
  ASSERT_TRUE(Holds(lock));
  proxy.GoSilent();
  Result<bool> held = lock.Hold(Context::Background());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), "timeout: context deadline exceeded");
  proxy.Restore();
  WaitUntilFree(db);
  EXPECT_TRUE(Holds(lock));
}

}  // namespace
}  // namespace platform::pg
