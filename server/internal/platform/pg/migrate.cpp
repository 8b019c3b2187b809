/*
 * Brings a database schema up to date by running numbered SQL files in ascending order over one
 * connection. Open checks the URL, reads the directory and connects, refusing a read-only server;
 * Up then takes an advisory lock, lets Apply run the files above the recorded version, and
 * unlocks. The lock belongs to the session, so locking, migrating and unlocking must share that
 * connection. The schema_migrations table carries the state between runs: the current version and
 * a dirty flag that is set while a file is being applied.
 */
#include "platform/pg/migrate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "platform/context.hpp"
#include "platform/pg/chores.hpp"
#include "platform/pg/connection.hpp"
#include "platform/text.hpp"

namespace platform::pg {
namespace {

// One key for every server of this application on a database: they all migrate the same table.
constexpr std::string_view kLockSql = "SELECT pg_advisory_lock(hashtext(current_database() || '.schema_migrations'))";
// Must hash the same text as kLockSql, or the lock would stay held until the session ends.
constexpr std::string_view kUnlockSql =
    "SELECT pg_advisory_unlock(hashtext(current_database() || '.schema_migrations'))";

Result<std::vector<Migrator::File>> ReadDirectory(const std::string& directory) {
  // For "000012_add_index.up.sql" the groups are "000012", "add_index", "up" and "sql", which
  // gives version 12.
  static const std::regex kName(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return Error(fmt::format("open {}: {}", directory, ec.message()));
  std::vector<Migrator::File> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(fmt::format("read {}: {}", directory, ec.message()));
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    std::smatch m;
    // Only NAME.up.sql: an editor's backup ("x.up.sql~") or a kept copy ("x.up.sql.orig") is no migration.
    if (!std::regex_match(name, m, kName) || m[3].str() != "up" || m[4].str() != "sql") continue;
    std::uint64_t version;
    try {
      version = std::stoull(m[1].str());
    } catch (const std::exception&) {
      continue;  // too large to be a version
    }
    // Versions are compared as numbers, so "1_a.up.sql" and "001_b.up.sql" clash; their order
    // would otherwise be undefined.
    for (const auto& f : files) {
      if (f.version == version) return Error(fmt::format("duplicate migration file: {}", name));
    }
    files.push_back({version, it->path().string()});
  }
  // A directory lists its entries in no particular order, and Apply relies on ascending versions.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return files;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A standby in recovery, or a primary fenced with default_transaction_read_only.
bool IsReadOnly(Connection& conn) {
  // A failed query counts as not read-only, so a server is reported as such only on its own
  // answer.
  Result<Rows> rows = conn.RunSimple(Context::Background(),
                                     "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only')::bool");
  return rows.ok() && !rows->empty() && rows->Bool(0, 0);
}

}  // namespace

// The URL's scheme and the files are checked before connecting, so a mistake in either is reported
// without a server.
Result<std::unique_ptr<Migrator>> Migrator::Open(std::string_view database_url, const std::string& directory) {
  std::size_t sep = database_url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("no scheme");  // key=value form
  std::string scheme = text::ToLower(database_url.substr(0, sep));
  if (scheme != "postgres" && scheme != "postgresql") {
    return Error(fmt::format("database driver: unknown driver {} (forgotten import?)", scheme));
  }
  auto files = ReadDirectory(directory);
  if (!files.ok()) return files.error();
  std::unique_ptr<Migrator> migrator(new Migrator(std::move(files.value())));
  // Opened as the pool's connections are: within the connect time-out, with keepalives; on the first
  // host of the list that accepts writes. A string that lets libpq take any server
  // (target_session_attrs=any) may still land on a read-only one.
  const std::string url(database_url);
  Status st = migrator->conn_->Connect(Context::Background(), url, Target::kReadWrite);
  // With a connection, the session itself is asked. Without one, a second attempt that accepts any
  // server tells a list of read-only servers from an unreachable one, which keeps the first error.
  if (st.ok() ? IsReadOnly(*migrator->conn_) : migrator->ReachesReadOnlyServer(url)) {
    return Error(std::string(kReadOnlyMessage), kReadOnlyDatabase);
  }
  if (!st.ok()) return st.error();
  return migrator;
}

// Whether, none accepting writes, a server of the list answers all the same.
bool Migrator::ReachesReadOnlyServer(const std::string& url) {
  Connection any(*connecting_, *cancelling_, /*named=*/false);
  return any.Connect(Context::Background(), url).ok() && IsReadOnly(any);
}

// The connection holds references to both Chores, so they must be created before it and outlive
// it.
Migrator::Migrator(std::vector<File> files)
    : connecting_(std::make_unique<Chores>(1)),
      cancelling_(std::make_unique<Chores>(1)),
      conn_(std::make_unique<Connection>(*connecting_, *cancelling_, /*named=*/false)),
      files_(std::move(files)) {}

Migrator::~Migrator() = default;

// The copy adds the terminating null that RunSimple needs and a string_view lacks. Over the simple
// protocol a migration file may hold several statements.
Status Migrator::Exec(std::string_view sql) {
  Result<Rows> rows = conn_->RunSimple(Context::Background(), std::string(sql).c_str());
  if (!rows.ok()) return rows.error();
  return {};
}

// Waits while another server migrates. Apply reads the version only once the lock is held, so it
// sees that server's work and does not repeat it.
Status Migrator::Up() {
  if (Status st = Exec(kLockSql); !st.ok()) return Error::Wrap("try lock failed: " + st.error().message(), st.error());
  Status result = Apply();
  // A failed file may leave its own transaction open, and an aborted transaction would refuse the
  // unlock. The rollback does not release a session-level lock, so the unlock is still needed.
  if (conn_->InTransaction()) (void)Exec("ROLLBACK");
  (void)Exec(kUnlockSql);
  return result;
}

Status Migrator::Apply() {
  if (Status st = Exec("CREATE TABLE IF NOT EXISTS schema_migrations "
                       "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
      !st.ok()) {
    return st;
  }
  Result<Rows> rows =
      conn_->RunSimple(Context::Background(), "SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!rows.ok()) return rows.error();
  bool have_version = !rows->empty();
  // The -1 is only a filler: the loop tests `have_version`, so on an empty table even a file with
  // version 0 runs.
  std::int64_t current = have_version ? rows->Int(0, 0) : -1;
  bool dirty = have_version && rows->Bool(0, 1);
  if (dirty) return Error(fmt::format("Dirty database version {}. Fix and force version.", current), kDirty);

  bool applied = false;
  for (const File& f : files_) {
    // With version 5 recorded and files 4, 6 and 7, only 6 and 7 run; a file added later under a
    // lower number is skipped.
    if (have_version && static_cast<std::int64_t>(f.version) <= current) continue;
    auto text = ReadFile(f.path);
    if (!text.ok()) return text.error();
    // Committed before the file runs, so the mark survives a failure or crash. If file 7 fails,
    // the table holds (7, true) and the next Up stops at the dirty check. The file is read first,
    // so an unreadable one leaves no mark.
    if (Status st = SetVersion(f.version, true); !st.ok()) return st;
    if (Status st = Exec(text.value()); !st.ok()) {
      std::string name = std::filesystem::path(f.path).filename().string();
      return Error::Wrap(fmt::format("migration failed in {}: {}", name, st.error().message()), st.error());
    }
    if (Status st = SetVersion(f.version, false); !st.ok()) return st;
    applied = true;
  }
  // Nothing to do is reported as an error with a code of its own, which callers must tell from a
  // real failure.
  if (!applied) return Error("no change", kNoChange);
  return {};
}

// The table holds exactly one row, the current version, replaced in one transaction.
Status Migrator::SetVersion(std::uint64_t version, bool dirty) {
  // Without the transaction, a crash between TRUNCATE and INSERT would leave the table empty, and
  // the next run would start again from the first file.
  if (Status st = Exec("BEGIN"); !st.ok()) return st;
  Status st = Exec("TRUNCATE schema_migrations");
  if (st.ok()) {
    st = Exec(fmt::format("INSERT INTO schema_migrations (version, dirty) VALUES ({}, {})", version,
                          dirty ? "true" : "false"));
  }
  if (!st.ok()) {
    (void)Exec("ROLLBACK");
    // Returns the error of the statement that failed, whatever the rollback gave.
    return st;
  }
  return Exec("COMMIT");
}

}  // namespace platform::pg
