#pragma once
// The metrics listener's one route: GET /metrics in the Prometheus text format, read from the
// server's components at scrape time. Nothing in it names a user, a token or a secret.

#include <memory>
#include <string>

#include "platform/http/request_metrics.hpp"
#include "platform/http/router.hpp"
#include "platform/pg/pool.hpp"

namespace middleware {
class RateLimiter;
}
namespace service {
class AIService;
}
namespace worker {
class MonitorWorker;
class PerformanceWorker;
}  // namespace worker

namespace app {

struct MetricsSources {
  const platform::http::RequestMetrics& requests;
  platform::pg::Pool& db;
  const service::AIService& ai;
  const middleware::RateLimiter& limiter;
  worker::MonitorWorker* monitor = nullptr;  // null when the worker does not run
  worker::PerformanceWorker* performance = nullptr;
};

// One scrape's text.
std::string ScrapeMetrics(const MetricsSources& sources);

// GET /metrics answers the scrape; every other request, 404.
std::unique_ptr<platform::http::Router> NewMetricsRouter(MetricsSources sources);

}  // namespace app
