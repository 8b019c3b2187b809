#pragma once
// Request counts by route and status, latency histograms by route, and requests in flight, for the
// metrics listener. Requests are labelled with the pattern of the route they matched (never the raw
// path, whose values are unbounded); requests that matched none (404, 405, preflights, bad methods)
// share the route label "unmatched". Updates are relaxed atomics on counters allocated up front.

#include <array>
#include <memory>
#include <vector>

#include "platform/http/router.hpp"
#include "platform/http/types.hpp"
#include "platform/metrics.hpp"

namespace platform::http {

class RequestMetrics {
 public:
  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // Allocates the counters of every route of `router`; called once its table is complete, before
  // serving. Requests counted earlier count as unmatched.
  void Bind(const Router& router);

  // The middleware; outermost, so that it times and counts every answer, the router's own included.
  Middleware Measure();

  // The families reply_assistant_http_requests_total, _http_request_duration_seconds and
  // _http_requests_in_flight.
  void Collect(metrics::Exposition& out) const;

 private:
  struct RouteStats;
  RouteStats& StatsOf(const Request& r);

  std::vector<RouteInfo> table_;
  std::vector<std::unique_ptr<RouteStats>> stats_;  // one per route of table_
  std::unique_ptr<RouteStats> unmatched_;
  metrics::Gauge in_flight_;
};

}  // namespace platform::http
