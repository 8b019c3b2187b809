#pragma once
// The parameters every connection of this process opens with: the operator's connection string (URL or
// key=value form) behind defaults for a connect time-out and TCP keepalives, so that a server that goes
// silent (a partition, no reset) is noticed. Whatever the string or the environment sets wins.

#include <chrono>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace platform::pg {

// Applies when neither the connection string nor PGCONNECT_TIMEOUT sets one.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// Which server of a connection string listing several hosts a session may land on.
enum class Target {
  kAny,        // the first that answers, as the string says
  kReadWrite,  // unless the string or PGTARGETSESSIONATTRS says otherwise: the first that accepts
               // writes (libpq's target_session_attrs=read-write), never a standby or a fenced primary
};

class ConnectParams {
 public:
  explicit ConnectParams(const std::string& conninfo, Target target = Target::kAny);
  ConnectParams(const ConnectParams&) = delete;
  ConnectParams& operator=(const ConnectParams&) = delete;

  // Null-terminated arrays for PQconnectdbParams / PQconnectStartParams with expand_dbname = 1: the
  // defaults come first, so the connection string, expanded in their place, overrides them.
  const char* const* keys() const { return keys_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  std::string conninfo_;
  std::vector<const char*> keys_;
  std::vector<const char*> values_;
};

// The connect time-out an opening connection honors (libpq's own reading of "connect_timeout": at
// least 2 s); zero for none. libpq enforces it only when it blocks, so a non-blocking open applies it
// itself.
std::chrono::seconds ConnectTimeoutOf(PGconn* conn);

}  // namespace platform::pg
