/*
 * Provides databases for tests over libpq. A migrated TestDb is cloned from a template that
 * EnsureTemplate builds on first need, so the migrations run once per migration set rather than
 * once per test. Administrative statements go through short-lived connections to the
 * TEST_DATABASE_URL server, while the test's own statements go to the database the TestDb created.
 * Setup failures throw through Abort, whereas a failing Sql or Value only marks the test as
 * failed.
 */
#include "support/test_db.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "platform/pg/migrate.hpp"

namespace testing {
namespace {

// Owns one libpq connection; copying is deleted because two owners would both call PQfinish.
// PQconnectdb returns null only when it cannot allocate, hence the separate message in error().
struct PgConn {
  PGconn* c;
  explicit PgConn(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~PgConn() { PQfinish(c); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  bool ok() const { return c != nullptr && PQstatus(c) == CONNECTION_OK; }
  std::string error() const { return c ? PQerrorMessage(c) : "out of memory"; }
};

// Throws after recording the failure, so it also works in constructors and value-returning
// helpers, where gtest's ASSERT macros cannot be used.
[[noreturn]] void Abort(const std::string& message) {
  ADD_FAILURE() << message;
  throw std::runtime_error(message);
}

// With several statements, PQexec returns only the last result, so the value comes from that one.
// Error text and value are copied before PQclear, which frees the memory they point into.
platform::Result<std::string> Run(PgConn& conn, std::string_view sql) {
  if (!conn.ok()) return platform::Error(conn.error());
  PGresult* res = PQexec(conn.c, std::string(sql).c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string error = PQresultErrorMessage(res);
    PQclear(res);
    return platform::Error(error);
  }
  std::string value;
  if (st == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) value = PQgetvalue(res, 0, 0);
  PQclear(res);
  return value;
}

// Quotes inside `ident` are not doubled, so it must contain none; the names generated here use
// only lowercase letters, digits and underscores.
std::string Quote(std::string_view ident) { return fmt::format("\"{}\"", ident); }

struct Migration {
  std::uint64_t version;
  std::filesystem::path path;
};

// Sorts by numeric version, so 2 comes before 10. Directory order is unspecified, and TemplateName
// needs a stable order to get the same hash in every process.
std::vector<Migration> UpMigrations() {
  static const std::regex name(R"(^([0-9]+)_(.*)\.up\.(.*)$)");
  std::vector<Migration> out;
  for (const auto& entry : std::filesystem::directory_iterator(MigrationsDir())) {
    std::smatch m;
    std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name)) out.push_back({std::stoull(m[1].str()), entry.path()});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The template's name follows the migrations' contents, so a changed migration gets a new template.
std::string TemplateName() {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  // Change this text when the way of building the template changes; otherwise an existing template
  // with the same migrations is reused.
  mix("schema_migrations v1");  // how the template is built
  for (const Migration& m : UpMigrations()) {
    mix(m.path.filename().string());
    mix(ReadFile(m.path));
  }
  return fmt::format("ratmpl_{:016x}", h);
}

// Keeps 24 random bits as six padded hex digits, so 0x2a becomes "00002a". The lock guards the
// generator, whose state all threads share.
std::string RandomSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  return fmt::format("{:06x}", rng() & 0xffffff);
}

// Through the server's own runner, so every database test also covers it.
void Migrate(const std::string& url) {
  auto migrator = platform::pg::Migrator::Open(url, MigrationsDir());
  if (!migrator.ok()) Abort("cannot start migrations: " + migrator.error().message());
  platform::Status st = migrator.value()->Up();
  if (!st.ok()) Abort("migrations failed: " + st.error().message());
}

// Builds the template once for all test processes: under an advisory lock, into a scratch database
// that is renamed when complete, so nobody ever copies a half-migrated template.
const std::string& EnsureTemplate(const std::string& admin_url) {
  // The mutex serialises threads of this process, the advisory lock separate processes. `ready` is
  // set only at the end, so a call that throws leaves the next one to try again.
  static std::mutex mu;
  static std::string ready;
  std::lock_guard lock(mu);
  if (!ready.empty()) return ready;
  std::string name = TemplateName();
  // The advisory lock belongs to this session, so the same connection must stay open during the
  // build. If Abort throws, closing it releases the lock.
  PgConn admin(admin_url);
  if (!admin.ok()) Abort("cannot connect to TEST_DATABASE_URL: " + admin.error());
  auto exists = [&] {
    auto r = Run(admin, fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name));
    if (!r.ok()) Abort(r.error().message());
    return r.value() == "1";
  };
  if (!exists()) {
    auto lock_r = Run(admin, "SELECT pg_advisory_lock(7217321)");
    if (!lock_r.ok()) Abort(lock_r.error().message());
    // Checks again because another process may have published the template while this one waited
    // for the lock.
    if (!exists()) {
      // The escaped underscore in the LIKE pattern below keeps "ratmplb_" names out of the
      // cleanup.
      std::string scratch = fmt::format("ratmplb_{}_{}", ::getpid(), RandomSuffix());
      auto c = Run(admin, "CREATE DATABASE " + Quote(scratch));
      if (!c.ok()) Abort("CREATE DATABASE failed: " + c.error().message());
      Migrate(WithDatabase(admin_url, scratch));
      // Must follow Migrate, whose migrator is destroyed on return: PostgreSQL refuses to rename a
      // database that has other sessions.
      auto r = Run(admin, fmt::format("ALTER DATABASE {} RENAME TO {}", Quote(scratch), Quote(name)));
      if (!r.ok()) Abort("publishing the template failed: " + r.error().message());
      // Templates of earlier migration sets are of no further use; one still being copied stays.
      auto stale = Run(admin, fmt::format("SELECT string_agg(datname, ' ') FROM pg_database "
                                          "WHERE datname LIKE 'ratmpl\\_%' AND datname <> '{}'", name));
      // With no stale templates string_agg yields NULL, which Run turns into "", and the loop does
      // nothing.
      std::istringstream names(stale.ok() ? stale.value() : std::string());
      for (std::string old; names >> old;) (void)Run(admin, "DROP DATABASE IF EXISTS " + Quote(old));
    }
    (void)Run(admin, "SELECT pg_advisory_unlock(7217321)");
  }
  ready = name;
  return ready;
}

}  // namespace

std::string TestDatabaseUrl() {
  const char* url = std::getenv("TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    Abort("TEST_DATABASE_URL is not set: database tests need a PostgreSQL server (scripts/test starts one)");
  }
  return url;
}

std::string WithDatabase(const std::string& url, std::string_view name) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return fmt::format("{} dbname='{}'", url, name);
  std::size_t path = url.find('/', scheme + 3);
  std::size_t query = url.find('?', scheme + 3);
  if (path == std::string::npos || (query != std::string::npos && path > query)) {
    std::size_t at = query == std::string::npos ? url.size() : query;
    return url.substr(0, at) + "/" + std::string(name) + url.substr(at);
  }
  std::size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, path + 1) + std::string(name) + url.substr(end);
}

platform::Status ExecSql(const std::string& url, std::string_view sql) {
  PgConn conn(url);
  auto r = Run(conn, sql);
  if (!r.ok()) return r.error();
  return {};
}

platform::Result<std::string> QueryValue(const std::string& url, std::string_view sql) {
  PgConn conn(url);
  return Run(conn, sql);
}

std::string MigrationsDir() { return std::string(SERVER_SOURCE_DIR) + "/migrations"; }

TestDb::TestDb(Schema schema) : admin_url_(TestDatabaseUrl()) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("ratest_{}_{}_{}", ::getpid(), ++counter, RandomSuffix());
  std::string create = "CREATE DATABASE " + Quote(name_);
  // PostgreSQL will not copy a database that has open sessions, so nothing should connect to the
  // template under its final name.
  if (schema == Schema::kMigrated) create += " TEMPLATE " + Quote(EnsureTemplate(admin_url_));
  if (auto st = ExecSql(admin_url_, create); !st.ok()) Abort("CREATE DATABASE failed: " + st.error().message());
  url_ = WithDatabase(admin_url_, name_);
  pool_ = std::make_unique<platform::pg::Pool>(platform::pg::Options{.conninfo = url_, .max_connections = 8});
}

// The pool goes first so its connections are closed before the drop; FORCE ends sessions that
// remain.
TestDb::~TestDb() {
  pool_.reset();
  (void)ExecSql(admin_url_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Quote(name_)));
}

void TestDb::Sql(std::string_view sql) {
  auto st = ExecSql(url_, sql);
  EXPECT_TRUE(st.ok()) << sql << "\n" << (st.ok() ? "" : st.error().message());
}

// Returns "" after a failure as well, and the test carries on.
std::string TestDb::Value(std::string_view sql) {
  auto r = QueryValue(url_, sql);
  EXPECT_TRUE(r.ok()) << sql << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : std::string();
}

}  // namespace testing
