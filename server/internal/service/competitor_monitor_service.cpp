/*
 * Passes each competitor-monitor call straight to the repository and hands back its result or
 * error unchanged, adding no checks of its own.
 */
#include "service/competitor_monitor_service.hpp"

namespace service {

platform::Result<std::vector<model::CompetitorMonitor>> CompetitorMonitorService::ListMonitors(
    const platform::Context& ctx, std::string_view userID) {
  return repo.ListByUserID(ctx, userID);
}

// Pass the returned context, not the original one, to ListMonitors with the same userID; otherwise
// the list pays for its own round trip.
platform::Context CompetitorMonitorService::ReadAheadMonitors(const platform::Context& ctx, std::string_view userID) {
  return repo.ReadAheadByUserID(ctx, userID);
}

platform::Status CompetitorMonitorService::CreateMonitor(const platform::Context& ctx,
                                                         model::CompetitorMonitor& monitor) {
  return repo.Create(ctx, monitor);
}

platform::Status CompetitorMonitorService::DeleteMonitor(const platform::Context& ctx, std::string_view id,
                                                         std::string_view userID) {
  return repo.Delete(ctx, id, userID);
}

}  // namespace service
