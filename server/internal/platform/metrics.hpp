#pragma once
// Counters, gauges and histograms that the request path updates with relaxed atomics (no lock, no
// allocation), and the Prometheus text format (version 0.0.4) they are read out in at scrape time.
// Label values come from fixed sets (route patterns, provider names, tiers), or from capped ones
// whose overflow shares one value (model names): never unbounded from requests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace platform::metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in fixed buckets from 1 ms to 60 s (upper bounds, in seconds, as Prometheus reads them).
class LatencyHistogram {
 public:
  static constexpr std::array<double, 15> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,      2.5,   5,    10,    30,   60};
  void Observe(std::chrono::nanoseconds elapsed);

  // Observations at or below each bound, the last entry counting all of them (+Inf).
  std::array<std::uint64_t, kBounds.size() + 1> Cumulative() const;
  double sum_seconds() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative; last: above all
  std::atomic<std::int64_t> sum_nanos_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text of one scrape. Each family is introduced once by Family, then its samples follow.
class Exposition {
 public:
  // `type`: "counter", "gauge" or "histogram". `name` carries the whole metric name.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  // The _bucket, _sum and _count series of a histogram family `name`.
  void Histogram(std::string_view name, Labels labels, const LatencyHistogram& histogram);

  const std::string& text() const { return text_; }

 private:
  void Series(std::string_view name, std::string_view suffix, Labels labels, std::string_view extra_name,
              std::string_view extra_value);

  std::string text_;
};

// The Content-Type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
