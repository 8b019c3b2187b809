#pragma once
// The SQL migration runner used at start: applies, in ascending version order, every up file of a
// directory whose version is above the one recorded in `schema_migrations` (one row: version, dirty).
// File names follow ^([0-9]+)_(.*)\.(down|up)\.(.*)$ with the extension "sql"; others are ignored. Each file's whole text runs
// as one batch. A version is marked dirty while its file runs and clean after; a dirty database is not
// migrated further until repaired by hand. A PostgreSQL advisory lock keeps two starting servers from
// migrating at once. The runner opens a connection of its own (platform/pg/connection.hpp), as the
// pool opens its connections, and is used from a fiber.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::pg {

class Chores;
class Connection;

inline constexpr std::string_view kNoChange = "pg.migrate.no_change";  // "no change": nothing to apply
inline constexpr std::string_view kDirty = "pg.migrate.dirty";         // the recorded version is dirty
inline constexpr std::string_view kReadOnlyDatabase = "pg.migrate.read_only";  // no server reached accepts writes
inline constexpr std::string_view kReadOnlyMessage =
    "the database is read-only (a standby in recovery, or a primary fenced read-only): migrations run only "
    "on a primary; list it in the connection string, with target_session_attrs=read-write to pass standbys";

class Migrator {
 public:
  struct File {
    std::uint64_t version;
    std::string path;
  };

  // Fails for a connection string that is not a "postgres://" or "postgresql://" URL, a directory that
  // is missing or unreadable (or holds two up files of one version), and a server that cannot be
  // reached within the connect time-out. It connects to the first host of the string that accepts
  // writes; when hosts answer but none does (standbys, a fenced primary) the error is kReadOnlyDatabase.
  static Result<std::unique_ptr<Migrator>> Open(std::string_view database_url, const std::string& directory);

  ~Migrator();
  Migrator(const Migrator&) = delete;
  Migrator& operator=(const Migrator&) = delete;

  // Applies every pending up file. Nothing pending is the error "no change" (kNoChange), which callers
  // treat as success.
  Status Up();

  const std::vector<File>& files() const { return files_; }

 private:
  explicit Migrator(std::vector<File> files);
  bool ReachesReadOnlyServer(const std::string& url);
  // Runs statements without parameters (a whole migration file included).
  Status Exec(std::string_view sql);
  Status Apply();
  Status SetVersion(std::uint64_t version, bool dirty);

  std::unique_ptr<Chores> connecting_;
  std::unique_ptr<Chores> cancelling_;
  std::unique_ptr<Connection> conn_;
  std::vector<File> files_;  // up files, ascending
};

}  // namespace platform::pg
