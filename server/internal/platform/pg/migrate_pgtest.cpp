/*
 * Runs the migration runner against a real PostgreSQL database and checks what it leaves behind.
 * Each test starts from a database created with the empty schema, opens a Migrator on a directory,
 * calls Up and then reads the outcome back through the test database's own queries, so that the
 * runner's status is not taken on its word. Some tests apply the server's own migrations; others
 * write small files into a scratch directory to control versions, names and failures. The last one
 * runs two migrators at once.
 */
#include "platform/pg/migrate.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_db.hpp"
#include "platform/fiber.hpp"

namespace platform::pg {
namespace {

namespace fs = std::filesystem;

// A scratch migrations directory, removed afterwards.
class MigrationDir {
 public:
  MigrationDir() {
    // The process id keeps parallel test processes apart and the counter keeps directories within
    // one process apart. Ids are reused by the system, so anything an earlier process left under
    // the same name is removed first.
    path_ = fs::temp_directory_path() / ("migrate_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count_));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~MigrationDir() { fs::remove_all(path_); }
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // Migrator reads the directory.
  void Write(const std::string& name, const std::string& text) { std::ofstream(path_ / name) << text; }
  std::string path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// Concatenation spells the boolean out, giving "2:true" or "10:false", whereas a boolean selected
// by itself reads "t".
std::string Version(testing::TestDb& db) {
  return db.Value("SELECT version || ':' || dirty FROM schema_migrations");
}

// "N:false", N the number of the server's latest migration.
std::string LatestServerVersion() {
  int latest = 0;
  for (const auto& entry : fs::directory_iterator(testing::MigrationsDir())) {
    // atoi stops at the first character that is not a digit, so "10_second.up.sql" counts as 10,
    // and a name without a leading number as 0, which never raises the maximum.
    latest = std::max(latest, std::atoi(entry.path().filename().string().c_str()));
  }
  return std::to_string(latest) + ":false";
}

TEST(Migrator, AppliesTheServerMigrationsToAFreshDatabase) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  auto m = Migrator::Open(db.url(), testing::MigrationsDir());
  ASSERT_TRUE(m.ok()) << m.error().message();
  Status st = m.value()->Up();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Version(db), LatestServerVersion());
  for (std::string relation :
       {"users", "user_product_profiles", "user_custom_strategies", "competitor_monitors", "tweets",
        "generated_replies", "reply_performance", "subscriptions", "user_style_profiles",
        "idx_generated_replies_user_reply", "idx_reply_performance_user_reply", "idx_reply_performance_user_rank",
        "rate_limit_buckets"}) {
    // to_regclass gives NULL for an unknown relation instead of an error, so a missing table or
    // index fails its own check and the loop goes on to the next name.
    EXPECT_EQ(db.Value("SELECT to_regclass('" + relation + "') IS NOT NULL"), "t") << relation;
  }
  // Already migrated: nothing to do, reported distinctly.
  Status again = m.value()->Up();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kNoChange));
  EXPECT_EQ(again.error().message(), "no change");
}

TEST(Migrator, AppliesOnlyUpFilesAboveTheRecordedVersionInOrder) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  MigrationDir dir;
  // Sorted as text, "10_" comes before "2_". This insert would then run before the table exists,
  // so the test passes only if versions are compared as numbers.
  dir.Write("10_second.up.sql", "INSERT INTO log VALUES ('ten');");
  dir.Write("2_first.up.sql", "CREATE TABLE log (entry text); INSERT INTO log VALUES ('two');");
  dir.Write("2_first.down.sql", "DROP TABLE log;");
  dir.Write("notes.txt", "not a migration");
  dir.Write("x_bad.up.sql", "not a migration either");
  {
    auto m = Migrator::Open(db.url(), dir.path());
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(m.value()->Up().ok());
  }
  EXPECT_EQ(db.Value("SELECT string_agg(entry, ',') FROM log"), "two,ten");
  EXPECT_EQ(Version(db), "10:false");

  dir.Write("11_third.up.sql", "INSERT INTO log VALUES ('eleven');");
  // The list of files is given to a Migrator when it is constructed, so a new one is opened to
  // pick up version 11. Had version 2 run again, its CREATE TABLE would fail.
  auto m = Migrator::Open(db.url(), dir.path());
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.value()->Up().ok());
  EXPECT_EQ(db.Value("SELECT string_agg(entry, ',') FROM log"), "two,ten,eleven");
  EXPECT_EQ(Version(db), "11:false");
}

// Editors and merge tools leave copies beside a migration; none of them may run.
TEST(Migrator, AppliesOnlyFilesEndingInUpSql) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  MigrationDir dir;
  dir.Write("1_first.up.sql", "CREATE TABLE log (entry text); INSERT INTO log VALUES ('one');");
  // Versions 2 to 8 are above the only real one, so a copy wrongly accepted would run and add a
  // "copy" row. The first copy shares version 1 and would instead make Open fail for a duplicate
  // version.
  for (const char* copy : {"1_first.up.sql~", "2_next.up.sql~", "3_next.up.sql.orig", "4_next.up.sql.swp",
                           "5_next.up.txt", "6_next.up.SQL", "7_next.up.", "8_next.up.sqlx"}) {
    dir.Write(copy, "INSERT INTO log VALUES ('copy');");
  }
  auto m = Migrator::Open(db.url(), dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m.value()->files().size(), 1u);
  ASSERT_TRUE(m.value()->Up().ok());
  EXPECT_EQ(db.Value("SELECT string_agg(entry, ',') FROM log"), "one");
  EXPECT_EQ(Version(db), "1:false");
}

TEST(Migrator, AFailedFileLeavesItsVersionDirtyAndStopsLaterRuns) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  MigrationDir dir;
  dir.Write("1_ok.up.sql", "CREATE TABLE a (x int);");
  // The second statement collides with the table made by version 1, after b was already created in
  // the same batch. That b is absent afterwards shows the batch was rolled back whole.
  dir.Write("2_broken.up.sql", "CREATE TABLE b (x int); CREATE TABLE a (x int);");
  dir.Write("3_later.up.sql", "CREATE TABLE c (x int);");
  auto m = Migrator::Open(db.url(), dir.path());
  ASSERT_TRUE(m.ok());
  Status st = m.value()->Up();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("2_broken.up.sql"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("relation \"a\" already exists (SQLSTATE 42P07)"), std::string::npos);
  // The dirty mark survives the rollback of the file's batch, so it has to be committed
  // separately, before the file runs.
  EXPECT_EQ(Version(db), "2:true");
  // The failed batch ran as one unit, and nothing after it ran.
  EXPECT_EQ(db.Value("SELECT to_regclass('b') IS NULL AND to_regclass('c') IS NULL"), "t");

  Status refused = m.value()->Up();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kDirty));
  EXPECT_EQ(refused.error().message(), "Dirty database version 2. Fix and force version.");
  EXPECT_EQ(db.Value("SELECT to_regclass('c') IS NULL"), "t");
}

TEST(Migrator, CannotStart) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  PQconninfoOption* opts = PQconninfoParse(db.url().c_str(), nullptr);
  ASSERT_NE(opts, nullptr);
  std::string kv;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Rebuilds the URL's settings in key=value form, which libpq accepts but Open must refuse.
    // Unset options have a null value and are skipped.
    if (o->val != nullptr && *o->val != '\0') kv += std::string(o->keyword) + "=" + o->val + " ";
  }
  PQconninfoFree(opts);
  struct Case {
    std::string url;
    std::string dir;
    std::string message;  // empty: any message
  };
  std::vector<Case> cases = {
      {kv, testing::MigrationsDir(), "no scheme"},
      {"mysql://root@127.0.0.1/db", testing::MigrationsDir(), "database driver: unknown driver mysql (forgotten import?)"},
      {db.url(), "/nonexistent/migrations", "open /nonexistent/migrations: No such file or directory"},
      {"postgres://postgres@127.0.0.1:1/none?sslmode=disable", testing::MigrationsDir(), ""},
  };
  for (const Case& c : cases) {
    auto m = Migrator::Open(c.url, c.dir);
    ASSERT_FALSE(m.ok()) << c.url;
    // The refused connection on port 1 has no fixed text to compare, so that case only checks that
    // Open fails.
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
  // Both URL schemes are taken.
  const std::string& url = db.url();
  EXPECT_TRUE(Migrator::Open("postgresql" + url.substr(url.find("://")), testing::MigrationsDir()).ok());
}

// A server that answers but takes no writes (a standby, a primary fenced read-only) is refused at
// once with a reason, whether the string lets libpq pass it or not; nothing is applied.
TEST(Migrator, RefusesADatabaseThatIsReadOnly) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  // A database-level setting applies to sessions started after it, so the connections Open makes
  // begin read-only.
  db.Sql("ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on");
  const std::string& url = db.url();
  const char* join = url.find('?') == std::string::npos ? "?" : "&";
  for (const std::string& target : {url, url + join + "target_session_attrs=any"}) {
    SCOPED_TRACE(target);
    auto m = Migrator::Open(target, testing::MigrationsDir());
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(kReadOnlyDatabase)) << m.error().message();
  }
  EXPECT_EQ(db.Value("SELECT to_regclass('schema_migrations') IS NULL"), "t");
}

TEST(Migrator, TwoRunnersMigrateOnce) {
  testing::TestDb db(testing::TestDb::Schema::kEmpty);
  // Both are opened before either runs, so neither can learn at Open that the other has migrated.
  auto a = Migrator::Open(db.url(), testing::MigrationsDir());
  auto b = Migrator::Open(db.url(), testing::MigrationsDir());
  ASSERT_TRUE(a.ok() && b.ok());
  Status sa, sb;
  // Each thread writes only its own status, and both are read after the joins, so they need no
  // lock.
  std::thread ta([&] { sa = RunInFiber([&] { return a.value()->Up(); }); });
  std::thread tb([&] { sb = RunInFiber([&] { return b.value()->Up(); }); });
  ta.join();
  tb.join();
  // One applied everything; the other waited for the lock and found nothing to do.
  EXPECT_NE(sa.ok(), sb.ok());
  const Status& other = sa.ok() ? sb : sa;
  EXPECT_TRUE(other.error().Is(kNoChange)) << other.error().message();
  EXPECT_EQ(Version(db), LatestServerVersion());
}

}  // namespace
}  // namespace platform::pg
