#pragma once
// What a worker's cycles have done, for metrics: written by the worker's fiber, read at scrape time.

#include <chrono>

#include "platform/metrics.hpp"

namespace worker {

struct CycleStats {
  platform::metrics::Counter cycles;                // cycles finished
  platform::metrics::Counter items;                 // things a cycle handled (tweets stored, replies checked)
  platform::metrics::Counter errors;                // failures a cycle logged and went past
  platform::metrics::Gauge last_start_unix_millis;  // 0 before the first cycle
  platform::metrics::Gauge last_duration_micros;
};

// Marks a cycle's start in `stats` and, when it goes out of scope, its end and duration.
class CycleTimer {
 public:
  explicit CycleTimer(CycleStats& stats) : stats_(stats), start_(std::chrono::steady_clock::now()) {
    using namespace std::chrono;
    stats_.last_start_unix_millis.Set(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  }
  ~CycleTimer() {
    using namespace std::chrono;
    stats_.last_duration_micros.Set(duration_cast<microseconds>(steady_clock::now() - start_).count());
    stats_.cycles.Add();
  }
  CycleTimer(const CycleTimer&) = delete;
  CycleTimer& operator=(const CycleTimer&) = delete;

 private:
  CycleStats& stats_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace worker
