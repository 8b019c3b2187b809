#pragma once
// HTTP endpoint of the caller's token usage on reply generation.

#include <string_view>

#include "platform/http/types.hpp"
#include "repository/usage_repository.hpp"

namespace handler {

// Days a usage answer covers when the request names none, and at most.
inline constexpr int kDefaultUsageDays = 30;
inline constexpr int kMaxUsageDays = 90;

class UsageHandler {
 public:
  explicit UsageHandler(repository::UsageRepository& repo) : repo(repo) {}

  // GET /api/v1/users/me/usage?days=N: the caller's rows of the last N UTC days (today included),
  // newest day first.
  void GetUsage(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  repository::UsageRepository& repo;
};

}  // namespace handler
