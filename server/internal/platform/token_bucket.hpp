#pragma once
// A token bucket: `burst` tokens at most, refilled continuously at `rate` tokens per second. Allow
// takes one token when at least one is there. Each bucket has its own lock, so concurrent callers of
// one key are serialised while different keys never wait on each other. The clock is injectable so
// that tests move time by hand.

#include <chrono>
#include <functional>
#include <mutex>

namespace platform {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static Clock SteadyClock();

  // A full bucket.
  TokenBucket(double rate, int burst, Clock clock = SteadyClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Refills for the time since the last update, then takes one token if one is there. A refusal
  // leaves the bucket as it was.
  bool Allow();

  // Takes new settings from now on (when they differ): the time so far refills at the old rate, then
  // the count is capped at the new burst.
  void Retune(double rate, int burst);

  double rate();
  int burst();
  double Tokens();  // the count as of the last update, for tests

 private:
  double Refilled(TimePoint now) const;

  double rate_;
  int burst_;
  const Clock clock_;
  std::mutex mu_;
  double tokens_;
  TimePoint last_;
};

}  // namespace platform
