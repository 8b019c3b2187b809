#pragma once
// Which server runs a background worker's cycles when several share one database: the one whose
// session holds that worker's advisory lock (platform/pg/session_lock.hpp). Every server asks at each
// tick; the holder keeps it until its session ends (it exits, dies or loses the database), and then
// whichever server asks next takes over, while a cycle under way on the first stops at its next item.
// A server alone takes it at its first tick and keeps it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/pg/session_lock.hpp"

namespace worker {

// One lock key per worker, the same in every server.
inline constexpr std::int64_t kMonitorLeadKey = 7'245'001;
inline constexpr std::int64_t kPerformanceLeadKey = 7'245'002;

class Lead {
 public:
  // `name` prefixes the log lines, e.g. "MonitorWorker".
  Lead(std::string name, std::unique_ptr<platform::pg::SessionLock> lock);

  // Whether this server runs the cycle of this tick. Logs when it takes or loses the lead, and when
  // it cannot ask.
  bool Holds(const platform::Context& ctx);

  // Whether the lead taken at this tick is held still, asked before each item of a cycle: a lock
  // session cut meanwhile lets another server lead, and two cycles must not overlap. Logs when the
  // lead is gone, unless `ctx` is done.
  bool StillHolds(const platform::Context& ctx);

 private:
  std::string name_;
  std::unique_ptr<platform::pg::SessionLock> lock_;
  bool leading_ = false;
};

// Whether a cycle goes on to its next item: always without a lead (`lead` null), otherwise while this
// server still holds it.
bool KeepsLead(Lead* lead, const platform::Context& ctx);

}  // namespace worker
