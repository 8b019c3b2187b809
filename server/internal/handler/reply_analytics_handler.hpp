#pragma once
// HTTP endpoint of how the caller's copied replies did.

#include "platform/http/types.hpp"
#include "repository/reply_analytics_repository.hpp"

namespace handler {

class ReplyAnalyticsHandler {
 public:
  explicit ReplyAnalyticsHandler(repository::ReplyAnalyticsRepository& repo) : repo(repo) {}

  // GET /api/v1/replies/performance: {"strategies": [...], "best_replies": [...]} (model::ToJson of
  // the report), or 500 / 5001 when it cannot be read.
  void GetPerformance(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  repository::ReplyAnalyticsRepository& repo;
};

}  // namespace handler
