#include "platform/pg/session_lock.hpp"

#include <fmt/format.h>

#include <utility>

namespace platform::pg {

SessionLock::SessionLock(std::string conninfo, std::int64_t key, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)), key_(key), timeout_(timeout) {}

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

void SessionLock::Release() {
  session_.reset();
  held_ = false;
}

}  // namespace platform::pg
