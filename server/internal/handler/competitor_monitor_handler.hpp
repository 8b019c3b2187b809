#pragma once
// HTTP endpoints of the caller's competitor monitors.

#include "platform/http/types.hpp"
#include "service/competitor_monitor_service.hpp"

namespace handler {

class CompetitorMonitorHandler {
 public:
  explicit CompetitorMonitorHandler(service::CompetitorMonitorService& svc) : svc(svc) {}

  // GET /api/v1/monitors/competitors
  void ListMonitors(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/monitors/competitors with a whole monitor; user_id in the body is ignored.
  void CreateMonitor(platform::http::ResponseWriter& w, platform::http::Request& r);
  // DELETE /api/v1/monitors/competitors/{id}
  void DeleteMonitor(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::CompetitorMonitorService& svc;
};

}  // namespace handler
