#pragma once
// Competitor monitors: what a user wants watched on X.

#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/competitor_monitor_repository.hpp"

namespace service {

class CompetitorMonitorService {
 public:
  explicit CompetitorMonitorService(repository::CompetitorMonitorRepository& repo) : repo(repo) {}

  // The user's active monitors, newest first.
  platform::Result<std::vector<model::CompetitorMonitor>> ListMonitors(const platform::Context& ctx,
                                                                       std::string_view userID);
  // A context under which ListMonitors(userID) needs no round trip of its own (see pg::ReadAhead).
  platform::Context ReadAheadMonitors(const platform::Context& ctx, std::string_view userID);
  platform::Status CreateMonitor(const platform::Context& ctx, model::CompetitorMonitor& monitor);
  platform::Status DeleteMonitor(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  repository::CompetitorMonitorRepository& repo;
};

}  // namespace service
