#include "platform/http/request_metrics.hpp"

#include <chrono>
#include <string>

namespace platform::http {

struct RequestMetrics::RouteStats {
  static constexpr int kStatusSlots = 600;  // 0 (nothing written) and 100-599; anything else counts as 0
  metrics::LatencyHistogram latency;
  std::array<metrics::Counter, kStatusSlots> by_status;
};

RequestMetrics::RequestMetrics() : unmatched_(std::make_unique<RouteStats>()) {}

RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::Bind(const Router& router) {
  table_ = router.routes();
  stats_.clear();
  for (std::size_t i = 0; i < table_.size(); ++i) stats_.push_back(std::make_unique<RouteStats>());
}

RequestMetrics::RouteStats& RequestMetrics::StatsOf(const Request& r) {
  if (r.route_index < 0 || static_cast<std::size_t>(r.route_index) >= stats_.size()) return *unmatched_;
  return *stats_[static_cast<std::size_t>(r.route_index)];
}

Middleware RequestMetrics::Measure() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      in_flight_.Add(1);
      auto start = std::chrono::steady_clock::now();
      struct Done {  // counts the answer however the handler leaves
        RequestMetrics& self;
        ResponseWriter& w;
        Request& r;
        std::chrono::steady_clock::time_point start;
        ~Done() {
          RouteStats& stats = self.StatsOf(r);
          stats.latency.Observe(std::chrono::steady_clock::now() - start);
          int status = w.status();
          if (status < 0 || status >= RouteStats::kStatusSlots) status = 0;
          stats.by_status[static_cast<std::size_t>(status)].Add();
          self.in_flight_.Add(-1);
        }
      } done{*this, w, r, start};
      next(w, r);
    };
  };
}

void RequestMetrics::Collect(metrics::Exposition& out) const {
  auto each_route = [&](auto&& emit) {
    for (std::size_t i = 0; i < table_.size(); ++i) emit(table_[i].method, table_[i].pattern, *stats_[i]);
    emit(std::string_view("any"), std::string_view("unmatched"), *unmatched_);
  };

  constexpr std::string_view kRequests = "reply_assistant_http_requests_total";
  out.Family(kRequests, "counter", "HTTP requests answered, by route pattern and status code.");
  each_route([&](std::string_view method, std::string_view route, const RouteStats& stats) {
    for (int status = 0; status < RouteStats::kStatusSlots; ++status) {
      std::uint64_t n = stats.by_status[static_cast<std::size_t>(status)].value();
      if (n == 0) continue;
      std::string code = std::to_string(status);
      out.Sample(kRequests, {{"method", method}, {"route", route}, {"code", code}}, n);
    }
  });

  constexpr std::string_view kDuration = "reply_assistant_http_request_duration_seconds";
  out.Family(kDuration, "histogram", "Time spent producing an answer, by route pattern.");
  each_route([&](std::string_view method, std::string_view route, const RouteStats& stats) {
    out.Histogram(kDuration, {{"method", method}, {"route", route}}, stats.latency);
  });

  constexpr std::string_view kInFlight = "reply_assistant_http_requests_in_flight";
  out.Family(kInFlight, "gauge", "HTTP requests being handled now.");
  out.Sample(kInFlight, {}, in_flight_.value());
}

}  // namespace platform::http
