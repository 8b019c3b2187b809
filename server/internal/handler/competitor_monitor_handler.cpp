/*
 * Turns requests about a user's competitor monitors into service calls and wraps the outcome in
 * the JSON envelope, returning at the first failure so that a single reply goes out. The user id
 * is taken from the request context. A failed service call is answered with 500 and code 5001,
 * whatever its cause.
 */
#include "handler/competitor_monitor_handler.hpp"

#include <string>

#include "handler/common.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {

void CompetitorMonitorHandler::ListMonitors(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto monitors = svc.ListMonitors(r.ctx, r.ctx.user_id());
  if (!monitors.ok()) {
    SendError(w, 500, 5001, "Failed to list monitors");
    return;
  }
  SendSuccess(w, model::ToJson(monitors.value()));
}

void CompetitorMonitorHandler::ReadAheadMonitors(platform::http::Request& r) {
  // The service hands back a new context; it must replace the request's own, or the list handler
  // would run without the queued read.
  r.ctx = svc.ReadAheadMonitors(r.ctx, r.ctx.user_id());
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
  monitor.user_id = *caller;
  if (!svc.CreateMonitor(r.ctx, monitor).ok()) {
    SendError(w, 500, 5001, "Failed to create monitor");
    return;
  }
  // The reply encodes the same object the service was given, so it shows values set during the
  // save, such as is_active turned to true.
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
