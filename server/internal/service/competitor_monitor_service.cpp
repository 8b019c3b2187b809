/*
 * Passes a user's monitors through to the repository and puts a cap on creation, where the count
 * is read first and a failed count ends the call without an insert.
 */
#include "service/competitor_monitor_service.hpp"

#include <fmt/format.h>

namespace service {

platform::Result<std::vector<model::CompetitorMonitor>> CompetitorMonitorService::ListMonitors(
    const platform::Context& ctx, std::string_view userID) {
  return repo.ListByUserID(ctx, userID);
}

platform::Status CompetitorMonitorService::CreateMonitor(const platform::Context& ctx,
                                                         model::CompetitorMonitor& monitor) {
  auto held = repo.CountByUserID(ctx, monitor.user_id.String());
  if (!held.ok()) return held.error();
  // Compares before inserting, so with a cap of 100 a user holding 99 gets the last one and a user
  // holding 100 is refused.
  if (held.value() >= max_per_user_) {
    return platform::Error(fmt::format("at most {} competitor monitors per user", max_per_user_), kTooManyMonitors);
  }
  return repo.Create(ctx, monitor);
}

platform::Status CompetitorMonitorService::DeleteMonitor(const platform::Context& ctx, std::string_view id,
                                                         std::string_view userID) {
  return repo.Delete(ctx, id, userID);
}

}  // namespace service
