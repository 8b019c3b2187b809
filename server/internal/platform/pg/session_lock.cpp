#include "platform/pg/session_lock.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace platform::pg {

SessionLock::SessionLock(std::string conninfo, std::int64_t key, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)),
      key_(key),
      timeout_(timeout),
      // A bigint key shows in pg_locks as its high half in classid, its low half in objid, objsubid 1.
      held_check_(fmt::format("SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' "
                              "AND classid = '{}'::oid AND objid = '{}'::oid AND objsubid = 1 "
                              "AND pid = pg_backend_pid() AND granted)",
                              static_cast<std::uint64_t>(key) >> 32,
                              static_cast<std::uint64_t>(key) & 0xFFFF'FFFFu)) {}

SessionLock::~SessionLock() = default;

Status SessionLock::Open(const Context& ctx) {
  held_ = false;
  session_ = std::make_unique<Connection>(connecting_, cancelling_);
  Status opened = session_->Connect(ctx, conninfo_);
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
  // again would stack a second hold on the same session.
  std::string sql = held_ ? std::string("SELECT true")
                          : fmt::format("SELECT pg_try_advisory_lock({})", key_);
  Result<Rows> rows = session_->RunSimple(ctx, sql.c_str());
  if (!rows.ok() || rows->empty()) {
    session_.reset();
    held_ = false;
    return rows.ok() ? Error("advisory lock: no answer") : rows.error();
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
