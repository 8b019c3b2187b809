/*
 * Runs a PgBouncer child process from a configuration written into a folder of its own. The
 * constructor picks a port, writes the files, hands them to the user the pooler runs as and then
 * starts it. Callers wait with WaitUntilServing before they connect through Url or Admin. Without
 * an installed binary process_ stays empty, which the waiting and log methods check for.
 */
#include "support/pgbouncer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace testsupport {
namespace {

constexpr const char* kUser = "postgres";  // whom PgBouncer runs as when root starts it

// The keywords of a connection string that are set.
std::map<std::string, std::string> ParseConninfo(const std::string& conninfo) {
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  if (opts == nullptr) throw std::runtime_error("bad connection string");
  std::map<std::string, std::string> set;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Empty values are dropped like unset ones, so "password=" later gets ValueOr's fallback.
    if (o->val != nullptr && *o->val != '\0') set[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return set;
}

std::string ValueOr(const std::map<std::string, std::string>& options, const std::string& key,
                    const std::string& fallback) {
  auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

std::string FindPgBouncer() {
  // The first executable path wins; an empty result means none was found.
  for (const char* path : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer", "/usr/local/bin/pgbouncer"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// The pooler, run as another user, must read its files.
void HandOver(const std::string& dir) {
  // Only root starts the pooler as another user; otherwise the files already belong to the user
  // running it.
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) throw std::runtime_error(std::string("no user ") + kUser);
  if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // chown follows links, so the folder's "migrations" link would change the owner of the
    // checkout's own directory.
    if (entry.is_symlink()) continue;
    if (::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + dir);
  }
}

}  // namespace

PgBouncer::PgBouncer(const std::string& upstream, int server_connections) {
  const std::string binary = FindPgBouncer();
  if (binary.empty()) {
    // ADD_FAILURE records the failure without throwing, so the object still gets built and its
    // methods must cope with an empty process_.
    ADD_FAILURE() << "pgbouncer is not installed: scripts/deps installs it";
    return;
  }
  auto server = ParseConninfo(upstream);
  // Chosen before the files are written, since listen_port needs it.
  port_ = FreePort();
  user_ = ValueOr(server, "user", "postgres");
  // Every database name is passed on to the same server; clients log in without a password, and
  // the pooler logs in to the server with the user's password from the auth file.
  dir_.WriteFile("userlist.txt", fmt::format("\"{}\" \"{}\"\n", ValueOr(server, "user", "postgres"),
                                             ValueOr(server, "password", "")));
  dir_.WriteFile("pgbouncer.ini",
                 fmt::format("[databases]\n"
                             "* = host={} port={}\n"
                             "\n"
                             "[pgbouncer]\n"
                             "listen_addr = 127.0.0.1\n"
                             "listen_port = {}\n"
                             "unix_socket_dir =\n"
                             "auth_type = trust\n"
                             "admin_users = {}\n"
                             "auth_file = {}/userlist.txt\n"
                             "pool_mode = transaction\n"
                             "default_pool_size = {}\n"
                             "max_client_conn = 500\n",
                             ValueOr(server, "host", ValueOr(server, "hostaddr", "127.0.0.1")),
                             ValueOr(server, "port", "5432"), port_, user_, dir_.path(), server_connections));
  // Must follow both writes, as only files already in the folder change owner, and precede the
  // start, when the pooler reads them.
  HandOver(dir_.path());
  process_.emplace(ServerProcess::Options{
      .binary = binary, .work_dir = dir_.path(), .args = {dir_.path() + "/pgbouncer.ini"}, .user = kUser});
}

// Members go in reverse order of declaration: process_ is killed first, then dir_ removes the
// folder it was using.
PgBouncer::~PgBouncer() = default;

bool PgBouncer::WaitUntilServing(std::chrono::milliseconds timeout) {
  if (!process_) return false;
  // "pgbouncer" is the pooler's own admin database, so the probe does not depend on the server
  // behind it. A probe begun just before the deadline may overrun it by about the two-second
  // connect timeout.
  const std::string probe = fmt::format("host=127.0.0.1 port={} user=postgres dbname=pgbouncer connect_timeout=2", port_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Notices a pooler that exited at once, for example over a bad configuration, instead of
    // probing until the timeout.
    if (process_->WaitExit(std::chrono::milliseconds(1))) return false;
    // Any answer, a refused login included, shows it listens.
    if (PQping(probe.c_str()) == PQPING_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string PgBouncer::Url(const std::string& database_url) const {
  auto options = ParseConninfo(database_url);
  return fmt::format("postgres://{}@127.0.0.1:{}/{}?sslmode=disable", ValueOr(options, "user", "postgres"), port_,
                     ValueOr(options, "dbname", "postgres"));
}

bool PgBouncer::Admin(const std::string& command) {
  // Logs in as user_, the name written to admin_users, which is what lets it run console commands.
  const std::string admin = fmt::format("host=127.0.0.1 port={} user={} dbname=pgbouncer connect_timeout=5", port_, user_);
  PGconn* conn = PQconnectdb(admin.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(conn, command.c_str());
    // SHOW commands return rows and the others just a completion status, so both count as success.
    ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
  }
  // Needed after a failed connection too, since PQconnectdb still allocates the object.
  PQfinish(conn);
  return ok;
}

std::string PgBouncer::Log() {
  if (!process_) return "pgbouncer did not start";
  // All of standard output comes first, then standard error, so lines from the two are not in time
  // order.
  return process_->Stdout() + process_->Stderr();
}

}  // namespace testsupport
