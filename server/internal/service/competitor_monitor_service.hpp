#pragma once
// Competitor monitors: what a user wants watched on X.

#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/competitor_monitor_repository.hpp"

namespace service {

inline constexpr int kDefaultMaxMonitorsPerUser = 100;
// Tag of the error CreateMonitor returns when the user already holds the most monitors allowed; its
// message names the cap.
inline constexpr std::string_view kTooManyMonitors = "too many monitors";

class CompetitorMonitorService {
 public:
  explicit CompetitorMonitorService(repository::CompetitorMonitorRepository& repo,
                                    int max_per_user = kDefaultMaxMonitorsPerUser)
      : repo(repo), max_per_user_(max_per_user) {}

  // The user's active monitors, newest first.
  platform::Result<std::vector<model::CompetitorMonitor>> ListMonitors(const platform::Context& ctx,
                                                                       std::string_view userID);
  // Refused (kTooManyMonitors) once the user holds max_per_user monitors. The count and the insert
  // are two statements: concurrent creates of one user can pass the cap by at most their number,
  // which that user's rate limit bounds.
  platform::Status CreateMonitor(const platform::Context& ctx, model::CompetitorMonitor& monitor);
  platform::Status DeleteMonitor(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  repository::CompetitorMonitorRepository& repo;
  int max_per_user_;
};

}  // namespace service
