/*
 * Answers the caller's reply performance report in the success envelope. The caller's id is parsed
 * first, so a missing or malformed one ends in 401 before the repository is asked.
 */
#include "handler/reply_analytics_handler.hpp"

#include "handler/common.hpp"
#include "platform/uuid.hpp"

namespace handler {

void ReplyAnalyticsHandler::GetPerformance(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  auto report = repo.GetPerformanceReport(r.ctx, *caller);
  if (!report.ok()) {
    SendError(w, 500, 5001, "Failed to get reply performance");
    return;
  }
  SendSuccess(w, model::ToJson(report.value()));
}

}  // namespace handler
