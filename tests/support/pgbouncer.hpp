#pragma once
// PgBouncer in transaction mode in front of the test PostgreSQL server, for servers that reach the
// database through a transaction pooler. It runs as a child process with a configuration of its own
// on a free loopback port, passes every database on to that server, and is killed with this object.
// Started by root it runs as "postgres", since PgBouncer refuses to run as root.
//
//   testsupport::PgBouncer bouncer(db.url());
//   ASSERT_TRUE(bouncer.WaitUntilServing()) << bouncer.Log();
//   env["DATABASE_URL"] = bouncer.Url(db.url());

#include <chrono>
#include <optional>
#include <string>

#include "support/server_process.hpp"

namespace testsupport {

class PgBouncer {
 public:
  // `upstream`: a connection string (URL or key=value) of the server behind the pooler; its user
  // and password are the ones the pooler logs in with. Records a test failure when pgbouncer is
  // not installed (scripts/deps installs it). `server_connections`: the most it opens to the server
  // per database and user; fewer than the clients, and a client's requests meet several of them.
  explicit PgBouncer(const std::string& upstream, int server_connections = 10);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // Waits until the pooler answers connections; false when it is missing, exited or still silent.
  bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A URL reaching the database of `database_url` through the pooler.
  std::string Url(const std::string& database_url) const;

  int port() const { return port_; }
  // Runs a command of the pooler's admin console ("RECONNECT", "SHOW SERVERS"); false when it failed.
  bool Admin(const std::string& command);
  // What the pooler logged.
  std::string Log();

 private:
  WorkDir dir_;
  int port_ = 0;
  std::string user_;  // logs in to the server, and to the admin console
  std::optional<ServerProcess> process_;
};

}  // namespace testsupport
