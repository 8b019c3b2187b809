/*
 * Counts and times requests by route, and writes the totals out for a metrics scrape. Bind sets up
 * one block of counters per route; the middleware then picks a block by the request's route index
 * once the handler has finished, with a shared block for requests that have no valid index.
 * Collect walks the same blocks while requests may still be updating them. The route vectors have
 * no lock, so Bind must finish before requests or Collect run alongside it.
 */
#include "platform/http/request_metrics.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

namespace {

// Answers by status code. A route answers with few codes, so each code takes the first free one of a
// few slots instead of a counter per possible code (which made every route's counters 5 kB). Codes
// outside 0-599, and codes beyond the slots, count as 0 (nothing written).
class StatusCounts {
 public:
  void Add(int status) {
    if (status < 0 || status > 599) status = 0;
    for (Slot& slot : slots_) {
      int code = slot.code.load(std::memory_order_acquire);
      // When another thread takes the slot first, the failed exchange loads that thread's code
      // into `code`. If both brought 404, the loser therefore counts in the same slot; otherwise
      // it moves on. As a taken slot never changes its code, no code gets two slots.
      if (code == kFree && slot.code.compare_exchange_strong(code, status, std::memory_order_acq_rel)) {
        code = status;
      }
      if (code == status) {
        slot.count.Add();
        return;
      }
    }
    // Reached when all sixteen slots hold other codes. With 0 and 400 to 414 already counted, for
    // example, 415 ends up here.
    overflow_.Add();
  }

  // (code, count) for every code counted, by code.
  std::vector<std::pair<int, std::uint64_t>> Counts() const {
    std::vector<std::pair<int, std::uint64_t>> counts;
    // Overflow and the slot for code 0 are added together, so code 0 comes out as one entry.
    std::uint64_t zero = overflow_.value();
    for (const Slot& slot : slots_) {
      int code = slot.code.load(std::memory_order_acquire);
      if (code == kFree) break;  // slots are taken in order
      if (code == 0) {
        zero += slot.count.value();
      } else if (std::uint64_t n = slot.count.value(); n > 0) {
        // A slot may be claimed just before its first count is added; until then its code is left
        // out.
        counts.emplace_back(code, n);
      }
    }
    if (zero > 0) counts.emplace_back(0, zero);
    std::sort(counts.begin(), counts.end());
    return counts;
  }

 private:
  // Outside the 0 to 599 that Add stores, so a free slot cannot be mistaken for a code.
  static constexpr int kFree = -1;
  struct Slot {
    std::atomic<int> code{kFree};
    metrics::Counter count;
  };
  std::array<Slot, 16> slots_;
  metrics::Counter overflow_;
};

}  // namespace

struct RequestMetrics::RouteStats {
  metrics::LatencyHistogram latency;
  StatusCounts by_status;
};

// The shared block exists from the start, so requests can be counted even before Bind.
RequestMetrics::RequestMetrics() : unmatched_(std::make_unique<RouteStats>()) {}

// Defined here because destroying the unique_ptr members needs the complete RouteStats.
RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::Bind(const Router& router) {
  // Entry i of table_ labels entry i of stats_, so both are rebuilt together. Binding again would
  // discard the counts of every route.
  table_ = router.routes();
  stats_.clear();
  for (std::size_t i = 0; i < table_.size(); ++i) stats_.push_back(std::make_unique<RouteStats>());
}

RequestMetrics::RouteStats& RequestMetrics::StatsOf(const Request& r) {
  // Before Bind stats_ is empty, so each index fails this check.
  if (r.route_index < 0 || static_cast<std::size_t>(r.route_index) >= stats_.size()) return *unmatched_;
  return *stats_[static_cast<std::size_t>(r.route_index)];
}

Middleware RequestMetrics::Measure() {
  // The handlers keep a plain pointer to this object, which must outlive them.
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
          // Looked up after the handler has run, so that a route index set further down the chain
          // is seen. If an exception is passing through, the status counted is whatever had been
          // written by then.
          RouteStats& stats = self.StatsOf(r);
          stats.latency.Observe(std::chrono::steady_clock::now() - start);
          stats.by_status.Add(w.status());
          self.in_flight_.Add(-1);
        }
      } done{*this, w, r, start};
      next(w, r);
    };
  };
}

// Values are read one at a time while requests go on, so the families may disagree by the few
// requests that finish in between.
void RequestMetrics::Collect(metrics::Exposition& out) const {
  auto each_route = [&](auto&& emit) {
    for (std::size_t i = 0; i < table_.size(); ++i) emit(table_[i].method, table_[i].pattern, *stats_[i]);
    emit(std::string_view("any"), std::string_view("unmatched"), *unmatched_);
  };

  constexpr std::string_view kRequests = "reply_assistant_http_requests_total";
  out.Family(kRequests, "counter", "HTTP requests answered, by route pattern and status code.");
  each_route([&](std::string_view method, std::string_view route, const RouteStats& stats) {
    // A route that has answered nothing gives no sample here, though its histogram is still
    // written below.
    for (auto [status, n] : stats.by_status.Counts()) {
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
