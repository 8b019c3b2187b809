#include "platform/pg/conninfo.hpp"

#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

namespace platform::pg {
namespace {

struct Default {
  const char* key;
  const char* value;
  const char* env;  // libpq's environment variable for it, which also wins over the default
};

// Keepalives find a peer gone silent on an idle connection within about a minute; the user time-out
// ends a connection whose sent data stays unacknowledged as long.
constexpr Default kDefaults[] = {
    {"connect_timeout", "10", "PGCONNECT_TIMEOUT"},
    {"keepalives", "1", nullptr},
    {"keepalives_idle", "30", nullptr},
    {"keepalives_interval", "10", nullptr},
    {"keepalives_count", "3", nullptr},
    {"tcp_user_timeout", "60000", nullptr},
};
static_assert(kDefaultConnectTimeoutSeconds == 10);

constexpr Default kReadWrite = {"target_session_attrs", "read-write", "PGTARGETSESSIONATTRS"};

bool SetInEnvironment(const Default& d) {
  if (d.env == nullptr) return false;
  const char* set = std::getenv(d.env);
  return set != nullptr && *set != '\0';
}

}  // namespace

ConnectParams::ConnectParams(const std::string& conninfo, Target target) : conninfo_(conninfo) {
  auto add = [this](const Default& d) {
    if (SetInEnvironment(d)) return;
    keys_.push_back(d.key);
    values_.push_back(d.value);
  };
  for (const Default& d : kDefaults) add(d);
  if (target == Target::kReadWrite) add(kReadWrite);
  keys_.push_back("dbname");
  values_.push_back(conninfo_.c_str());
  keys_.push_back(nullptr);
  values_.push_back(nullptr);
}

std::chrono::seconds ConnectTimeoutOf(PGconn* conn) {
  std::chrono::seconds timeout{0};
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return timeout;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    long seconds = std::strtol(o->val, nullptr, 10);
    if (seconds > 0) timeout = std::chrono::seconds(seconds < 2 ? 2 : seconds);
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace platform::pg
