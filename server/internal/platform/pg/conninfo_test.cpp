#include "platform/pg/conninfo.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

namespace platform::pg {
namespace {

// The options a connection opened with these parameters uses (nothing listens on port 1: opening
// only starts).
std::map<std::string, std::string> OptionsOf(const std::string& conninfo, Target target = Target::kAny) {
  ConnectParams params(conninfo, target);
  PGconn* conn = PQconnectStartParams(params.keys(), params.values(), 1);
  std::map<std::string, std::string> out;
  if (PQconninfoOption* options = PQconninfo(conn)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) out[o->keyword] = o->val;
    }
    PQconninfoFree(options);
  }
  EXPECT_EQ(ConnectTimeoutOf(conn).count(), std::stoi(out["connect_timeout"]));
  PQfinish(conn);
  return out;
}

// Defaults fill what the connection string leaves out, in either form; what it sets stays.
TEST(PgConnectParams, AddDefaultsWithoutOverridingTheConnectionString) {
  struct Case {
    std::string conninfo;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"postgres://app@127.0.0.1:1/db",
       {{"dbname", "db"}, {"user", "app"}, {"connect_timeout", "10"}, {"keepalives", "1"}, {"keepalives_idle", "30"},
        {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"}}},
      {"postgresql://127.0.0.1:1/db?connect_timeout=3&keepalives_idle=5&tcp_user_timeout=0",
       {{"dbname", "db"}, {"connect_timeout", "3"}, {"keepalives_idle", "5"}, {"keepalives_count", "3"},
        {"tcp_user_timeout", "0"}}},
      {"host=127.0.0.1 port=1 dbname=db keepalives=0 connect_timeout=4",
       {{"dbname", "db"}, {"port", "1"}, {"keepalives", "0"}, {"connect_timeout", "4"}, {"keepalives_interval", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::map<std::string, std::string> got = OptionsOf(c.conninfo);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(got[key], value) << key;
  }
}

// A session that must write (a leader's lock, migrations) asks for a read-write server unless the
// string names its own choice; others take the string as it is.
TEST(PgConnectParams, AskForAReadWriteServerOnlyWhenTheSessionMustWrite) {
  struct Case {
    std::string conninfo;
    Target target;
    std::string expected;
  };
  const Case cases[] = {
      {"postgres://127.0.0.1:1,127.0.0.1:2/db", Target::kAny, "any"},
      {"postgres://127.0.0.1:1,127.0.0.1:2/db", Target::kReadWrite, "read-write"},
      {"host=127.0.0.1 port=1 dbname=db", Target::kReadWrite, "read-write"},
      {"postgres://127.0.0.1:1,127.0.0.1:2/db?target_session_attrs=any", Target::kReadWrite, "any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(OptionsOf(c.conninfo, c.target)["target_session_attrs"], c.expected);
  }
}

}  // namespace
}  // namespace platform::pg
