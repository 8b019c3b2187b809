#include "handler/competitor_monitor_handler.hpp"

#include <string>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {
namespace {

// Both texts are varchar columns with limits of their own. The worker puts the handle into a page
// path as one segment: "." and ".." would name the instance's root or its parent instead.
std::optional<std::string> RefusedText(const model::CompetitorMonitor& m) {
  if (auto refusal = limits::CheckBody({{"brand_name", m.brand_name}, {"x_handle", m.x_handle}})) return refusal;
  if (m.x_handle == "." || m.x_handle == "..") return std::string(R"(x_handle must not be "." or "..")");
  return std::nullopt;
}

}  // namespace

void CompetitorMonitorHandler::ListMonitors(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto monitors = svc.ListMonitors(r.ctx, r.ctx.user_id());
  if (!monitors.ok()) {
    SendError(w, 500, 5001, "Failed to list monitors");
    return;
  }
  SendSuccess(w, model::ToJson(monitors.value()));
}

void CompetitorMonitorHandler::CreateMonitor(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  model::CompetitorMonitor monitor;
  if (!model::FromJson(r.body, monitor).ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(w, RefusedText(monitor))) return;
  monitor.user_id = *caller;
  if (auto created = svc.CreateMonitor(r.ctx, monitor); !created.ok()) {
    if (created.error().Is(service::kTooManyMonitors)) {
      SendError(w, 409, 4090, created.error().message());
    } else {
      SendError(w, 500, 5001, "Failed to create monitor");
    }
    return;
  }
  SendSuccess(w, model::ToJson(monitor));
}

void CompetitorMonitorHandler::DeleteMonitor(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // The path id goes to the database as sent; text that is not a UUID fails there.
  if (!svc.DeleteMonitor(r.ctx, r.Param("id"), r.ctx.user_id()).ok()) {
    SendError(w, 500, 5001, "Failed to delete monitor");
    return;
  }
  SendSuccess(w, std::string(R"({"status":"deleted"})"));
}

}  // namespace handler
