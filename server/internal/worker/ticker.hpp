#pragma once
// The period of a background worker: ticks fall at whole multiples of the period after the ticker
// was built, whatever the caller does in between. A tick that falls while the caller is busy is held
// (at most one); the others that fall meanwhile are dropped, so a slow cycle is followed by exactly
// one more at once and the schedule never drifts.

#include <chrono>
#include <functional>
#include <stop_token>

namespace worker {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive. `now` is the clock the schedule is kept on (default: the steady
  // clock); waiting always happens in real time for the span that clock says is left.
  explicit Ticker(std::chrono::nanoseconds period, std::function<Clock::time_point()> now = {});
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Suspends the calling fiber until a tick is due (true) or `stop` is requested (false). A stop wins
  // over a due tick.
  bool Wait(const std::stop_token& stop);

  // When the next tick falls.
  Clock::time_point next_tick() const { return next_; }

 private:
  void Consume(Clock::time_point now);

  std::chrono::nanoseconds period_;
  std::function<Clock::time_point()> now_;
  Clock::time_point next_;
};

}  // namespace worker
