/*
 * Keeps a token count and the time it was last brought up to date, and works out the refill only
 * when a call needs it, with no timer. Allow and Retune take the lock, read the clock, ask
 * Refilled for the current count and store count and time together.
 */
#include "platform/token_bucket.hpp"

#include <algorithm>

namespace platform {
namespace {

// Whole seconds and the nanosecond rest added apart, so long spans keep their precision.
double Seconds(std::chrono::steady_clock::duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

}  // namespace

TokenBucket::Clock TokenBucket::SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// last_ reads clock_, which is declared before it and so is already set; the clock must be
// callable.
TokenBucket::TokenBucket(double rate, int burst, Clock clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_()) {}

// Stores nothing; callers hold mu_. A clock that stands still or goes back counts as no time
// passed.
double TokenBucket::Refilled(TimePoint now) const {
  double elapsed = now > last_ ? Seconds(now - last_) : 0.0;
  return std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
}

bool TokenBucket::Allow() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  double tokens = Refilled(now);
  if (tokens < 1) {
    return false;
  }
  tokens_ = tokens - 1;
  last_ = now;
  return true;
}

void TokenBucket::Retune(double rate, int burst) {
  std::lock_guard lock(mu_);
  if (rate == rate_ && burst == burst_) return;
  TimePoint now = clock_();
  tokens_ = std::min(static_cast<double>(burst), Refilled(now));
  last_ = now;
  rate_ = rate;
  burst_ = burst;
}

double TokenBucket::rate() {
  std::lock_guard lock(mu_);
  return rate_;
}

int TokenBucket::burst() {
  std::lock_guard lock(mu_);
  return burst_;
}

double TokenBucket::Tokens() {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace platform
