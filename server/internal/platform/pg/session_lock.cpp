#include "platform/pg/session_lock.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace platform::pg {
namespace {

// A standby, or a primary an operator fenced read-only (before promoting its standby): a lock there
// would lead alongside a server that holds it on the primary, where the writes go.
constexpr const char* kReadOnlyServer = "(pg_is_in_recovery() OR current_setting('transaction_read_only')::bool)";

Error ReadOnlyError() {
  return Error("advisory lock: the database is read-only (a standby, or a primary fenced read-only)");
}

}  // namespace

SessionLock::SessionLock(std::string conninfo, std::int64_t key, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)),
      key_(key),
      timeout_(timeout),
      // A bigint key shows in pg_locks as its high half in classid, its low half in objid, objsubid 1.
      held_check_(fmt::format("SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' "
                              "AND classid = '{}'::oid AND objid = '{}'::oid AND objsubid = 1 "
                              "AND pid = pg_backend_pid() AND granted) AND NOT {}",
                              static_cast<std::uint64_t>(key) >> 32,
                              static_cast<std::uint64_t>(key) & 0xFFFF'FFFFu, kReadOnlyServer)) {}

SessionLock::~SessionLock() = default;

Status SessionLock::Open(const Context& ctx) {
  held_ = false;
  session_ = std::make_unique<Connection>(connecting_, cancelling_);
  Status opened = session_->Connect(ctx, conninfo_, Target::kReadWrite);
  if (!opened.ok()) session_.reset();
  return opened;
}

Result<bool> SessionLock::Hold(const Context& caller) {
  const Context ctx = timeout_.count() > 0 ? caller.WithTimeout(timeout_) : caller;
  if (session_ && (!session_->Usable() || !session_->StillAlive())) session_.reset();
  if (!session_) {
    if (Status opened = Open(ctx); !opened.ok()) return opened.error();
  }
  // Holding it already, a round trip proves the session (and so the lock) is still there; asking
  // again would stack a second hold on the same session. Either way, a server that went read-only
  // under the session (NULL) ends it, so that the next one goes through the host list to the primary.
  std::string sql = held_ ? fmt::format("SELECT CASE WHEN {} THEN NULL ELSE true END", kReadOnlyServer)
                          : fmt::format("SELECT CASE WHEN {} THEN NULL ELSE pg_try_advisory_lock({}) END",
                                        kReadOnlyServer, key_);
  Result<Rows> rows = session_->RunSimple(ctx, sql.c_str());
  if (!rows.ok() || rows->empty() || rows->IsNull(0, 0)) {
    session_.reset();
    held_ = false;
    if (!rows.ok()) return rows.error();
    return rows->empty() ? Error("advisory lock: no answer") : ReadOnlyError();
  }
  held_ = rows->Bool(0, 0);
  return held_;
}

bool SessionLock::StillHeld(const Context& caller) {
  if (!held_ || !session_ || !session_->Usable()) return false;
  const Context ctx = timeout_.count() > 0 ? caller.WithTimeout(timeout_) : caller;
  Result<Rows> rows = session_->RunSimple(ctx, held_check_.c_str());
  if (rows.ok() && !rows->empty() && rows->Bool(0, 0)) return true;
  session_.reset();
  held_ = false;
  return false;
}

void SessionLock::Release() {
  session_.reset();
  held_ = false;
}

}  // namespace platform::pg
