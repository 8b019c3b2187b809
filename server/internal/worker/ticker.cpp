#include "worker/ticker.hpp"

#include <utility>

namespace worker {

Ticker::Ticker(std::chrono::nanoseconds period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return Clock::now(); };
  }
  next_ = now_() + period_;
}

bool Ticker::Wait(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = now_();
    if (now >= next_) {
      Consume(now);
      return true;
    }
    cv_.wait_for(lock, stop, next_ - now, [] { return false; });
  }
  return false;
}

void Ticker::Consume(Clock::time_point now) {
  // The due tick is delivered; every later one up to `now` fell while the caller was busy and is gone.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

}  // namespace worker
