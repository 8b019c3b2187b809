#pragma once
// Database-backed tests: each TestDb is a fresh database on the server named by TEST_DATABASE_URL,
// copied from a template that holds every migration (built once and shared by all test processes),
// and dropped again when the TestDb goes away.
//
//   testing::TestDb db;
//   platform::pg::Pool& pool = db.pool();
//   db.Sql("INSERT INTO users (email) VALUES ('a@example.com')");

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace testing {

// TEST_DATABASE_URL; records a failure and throws when it is unset.
std::string TestDatabaseUrl();

// `url` (URL or key=value form) pointing at database `name` instead.
std::string WithDatabase(const std::string& url, std::string_view name);

// Runs `sql` (any number of statements) on a connection of its own.
platform::Status ExecSql(const std::string& url, std::string_view sql);

// Runs `sql` and returns the first column of its first row ("" for no row or NULL).
platform::Result<std::string> QueryValue(const std::string& url, std::string_view sql);

// The directory of the server's migration files.
std::string MigrationsDir();

class TestDb {
 public:
  enum class Schema { kMigrated, kEmpty };

  explicit TestDb(Schema schema = Schema::kMigrated);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  platform::pg::Pool& pool() { return *pool_; }

  // Fixture SQL: records a test failure when it fails.
  void Sql(std::string_view sql);
  // First column of the first row; records a test failure when the statement fails.
  std::string Value(std::string_view sql);

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
  std::unique_ptr<platform::pg::Pool> pool_;
};

}  // namespace testing
