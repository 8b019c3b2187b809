#include "worker/ticker.hpp"

#include <utility>

#include "platform/fiber.hpp"

namespace worker {

Ticker::Ticker(std::chrono::nanoseconds period, std::function<Clock::time_point()> now)
    : period_(period), now_(std::move(now)) {
  if (!now_) {
    now_ = [] { return Clock::now(); };
  }
  next_ = now_() + period_;
}

bool Ticker::Wait(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const Clock::time_point now = now_();
    if (now >= next_) {
      Consume(now);
      return true;
    }
    platform::Fiber::SleepUntil(Clock::now() + (next_ - now), stop);
  }
  return false;
}

void Ticker::Consume(Clock::time_point now) {
  // The due tick is delivered; every later one up to `now` fell while the caller was busy and is gone.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

}  // namespace worker
