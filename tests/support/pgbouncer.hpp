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
  // not installed (scripts/deps installs it).
  explicit PgBouncer(const std::string& upstream);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // Waits until the pooler answers connections; false when it is missing, exited or still silent.
  bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A URL reaching the database of `database_url` through the pooler.
  std::string Url(const std::string& database_url) const;

  int port() const { return port_; }
  // What the pooler logged.
  std::string Log();

 private:
  WorkDir dir_;
  int port_ = 0;
  std::optional<ServerProcess> process_;
};

}  // namespace testsupport
