#pragma once
// Which server runs a background worker's cycles when several share one database: the one whose
// session holds that worker's advisory lock (platform/pg/session_lock.hpp). Every server asks at each
// tick; the holder keeps it until its session ends (it exits, dies or loses the database), and then
// whichever server asks next takes over. A server alone takes it at its first tick and keeps it.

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

 private:
  std::string name_;
  std::unique_ptr<platform::pg::SessionLock> lock_;
  bool leading_ = false;
};

}  // namespace worker
