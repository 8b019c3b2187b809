#include "platform/pg/migrate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "platform/pg/conninfo.hpp"
#include "platform/pg/result.hpp"
#include "platform/text.hpp"

namespace platform::pg {
namespace {

// One key for every server of this application on a database: they all migrate the same table.
constexpr std::string_view kLockSql = "SELECT pg_advisory_lock(hashtext(current_database() || '.schema_migrations'))";
constexpr std::string_view kUnlockSql =
    "SELECT pg_advisory_unlock(hashtext(current_database() || '.schema_migrations'))";

// One line: libpq's messages span lines, log lines must not.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs statements without parameters (a whole migration file included).
Status Exec(PGconn* conn, std::string_view sql) {
  ResultPtr res(PQexec(conn, std::string(sql).c_str()));
  ExecStatusType st = PQresultStatus(res.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return {};
  const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) return Error(fmt::format("ERROR: {} (SQLSTATE {})", primary, state));
  return Error(Trim(PQerrorMessage(conn)));
}

Result<std::vector<Migrator::File>> ReadDirectory(const std::string& directory) {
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
    for (const auto& f : files) {
      if (f.version == version) return Error(fmt::format("duplicate migration file: {}", name));
    }
    files.push_back({version, it->path().string()});
  }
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

}  // namespace

Result<std::unique_ptr<Migrator>> Migrator::Open(std::string_view database_url, const std::string& directory) {
  std::size_t sep = database_url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("no scheme");  // key=value form
  std::string scheme = text::ToLower(database_url.substr(0, sep));
  if (scheme != "postgres" && scheme != "postgresql") {
    return Error(fmt::format("database driver: unknown driver {} (forgotten import?)", scheme));
  }
  auto files = ReadDirectory(directory);
  if (!files.ok()) return files.error();
  ConnectParams params{std::string(database_url)};
  PGconn* conn = PQconnectdbParams(params.keys(), params.values(), 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    Error e(conn ? Trim(PQerrorMessage(conn)) : std::string("out of memory"));
    PQfinish(conn);
    return e;
  }
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Migrator>(new Migrator(conn, std::move(files.value())));
}

Migrator::~Migrator() { PQfinish(conn_); }

Status Migrator::Up() {
  if (Status st = Exec(conn_, kLockSql); !st.ok()) return Error::Wrap("try lock failed: " + st.error().message(), st.error());
  Status result = Apply();
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) (void)Exec(conn_, "ROLLBACK");
  (void)Exec(conn_, kUnlockSql);
  return result;
}

Status Migrator::Apply() {
  if (Status st = Exec(conn_, "CREATE TABLE IF NOT EXISTS schema_migrations "
                              "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
      !st.ok()) {
    return st;
  }
  ResultPtr res(PQexec(conn_, "SELECT version, dirty FROM schema_migrations LIMIT 1"));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return Error(Trim(PQresultErrorMessage(res.get())));
  bool have_version = PQntuples(res.get()) > 0;
  std::int64_t current = have_version ? std::strtoll(PQgetvalue(res.get(), 0, 0), nullptr, 10) : -1;
  bool dirty = have_version && PQgetvalue(res.get(), 0, 1)[0] == 't';
  if (dirty) return Error(fmt::format("Dirty database version {}. Fix and force version.", current), kDirty);

  bool applied = false;
  for (const File& f : files_) {
    if (have_version && static_cast<std::int64_t>(f.version) <= current) continue;
    auto text = ReadFile(f.path);
    if (!text.ok()) return text.error();
    if (Status st = SetVersion(f.version, true); !st.ok()) return st;
    if (Status st = Exec(conn_, text.value()); !st.ok()) {
      std::string name = std::filesystem::path(f.path).filename().string();
      return Error::Wrap(fmt::format("migration failed in {}: {}", name, st.error().message()), st.error());
    }
    if (Status st = SetVersion(f.version, false); !st.ok()) return st;
    applied = true;
  }
  if (!applied) return Error("no change", kNoChange);
  return {};
}

// The table holds exactly one row, the current version, replaced in one transaction.
Status Migrator::SetVersion(std::uint64_t version, bool dirty) {
  if (Status st = Exec(conn_, "BEGIN"); !st.ok()) return st;
  Status st = Exec(conn_, "TRUNCATE schema_migrations");
  if (st.ok()) {
    std::string v = std::to_string(version);
    const char* values[] = {v.c_str(), dirty ? "true" : "false"};
    ResultPtr res(PQexecParams(conn_, "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", 2,
                               nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) st = Error(Trim(PQresultErrorMessage(res.get())));
  }
  if (!st.ok()) {
    (void)Exec(conn_, "ROLLBACK");
    return st;
  }
  return Exec(conn_, "COMMIT");
}

}  // namespace platform::pg
