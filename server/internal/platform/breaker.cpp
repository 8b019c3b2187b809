/*
 * Tracks call outcomes and decides whether the next call may run. BeforeCall admits a call and
 * hands out the current generation number; AfterCall takes it back with the outcome, and the mutex
 * is free in between, so calls can overlap. There is no timer: time-based changes happen in
 * Refresh, which runs first in each locked entry point. Refresh, SetState and NewGeneration expect
 * the caller to hold the mutex, except during construction.
 */
#include "platform/breaker.hpp"

namespace platform {

std::string_view BreakerStateName(BreakerState state) {
  switch (state) {
    case BreakerState::kClosed:
      return "closed";
    case BreakerState::kHalfOpen:
      return "half-open";
    case BreakerState::kOpen:
      return "open";
  }
  return "unknown";
}

CircuitBreaker::CircuitBreaker(BreakerSettings settings) : settings_(std::move(settings)) {
  // A limit of 0 would refuse each trial call, and half-open has no timeout to leave by.
  if (settings_.max_half_open_requests == 0) {
    settings_.max_half_open_requests = 1;
  }
  if (settings_.closed_interval < Clock::duration::zero()) {
    settings_.closed_interval = Clock::duration::zero();
  }
  if (settings_.open_timeout <= Clock::duration::zero()) {
    settings_.open_timeout = std::chrono::seconds(60);
  }
  if (!settings_.ready_to_trip) {
    settings_.ready_to_trip = [](const BreakerCounts& c) { return c.consecutive_failures > 5; };
  }
  if (!settings_.now) {
    settings_.now = [] { return Clock::now(); };
  }
  NewGeneration(settings_.now());
}

BreakerState CircuitBreaker::state() {
  std::lock_guard lock(mu_);
  Refresh(settings_.now());
  return state_;
}

BreakerCounts CircuitBreaker::counts() {
  std::lock_guard lock(mu_);
  Refresh(settings_.now());
  return counts_;
}

Result<std::uint64_t> CircuitBreaker::BeforeCall() {
  std::lock_guard lock(mu_);
  Refresh(settings_.now());
  if (state_ == BreakerState::kOpen) {
    return Error(std::string(kErrBreakerOpen), kErrBreakerOpen);
  }
  // Counts calls admitted in this generation, finished ones included. A refused call is not added
  // to the counts.
  if (state_ == BreakerState::kHalfOpen && counts_.requests >= settings_.max_half_open_requests) {
    return Error(std::string(kErrBreakerTooManyRequests), kErrBreakerTooManyRequests);
  }
  ++counts_.requests;
  return generation_;
}

void CircuitBreaker::AfterCall(std::uint64_t generation, bool success) {
  std::lock_guard lock(mu_);
  Clock::time_point now = settings_.now();
  // Refreshing before the comparison lets a window that ended during the call make its generation
  // stale.
  Refresh(now);
  if (generation != generation_) {
    return;  // a new window or state began while the call ran
  }
  if (success) {
    ++counts_.total_successes;
    ++counts_.consecutive_successes;
    counts_.consecutive_failures = 0;
    if (state_ == BreakerState::kHalfOpen &&
        counts_.consecutive_successes >= settings_.max_half_open_requests) {
      SetState(BreakerState::kClosed, now);
    }
    return;
  }
  ++counts_.total_failures;
  ++counts_.consecutive_failures;
  counts_.consecutive_successes = 0;
  // One half-open failure reopens without asking the rule. The rule sees counts that include this
  // failure, and runs under the mutex, so it must not call back into the breaker.
  if (state_ == BreakerState::kHalfOpen ||
      (state_ == BreakerState::kClosed && settings_.ready_to_trip(counts_))) {
    SetState(BreakerState::kOpen, now);
  }
}

void CircuitBreaker::Refresh(Clock::time_point now) {
  switch (state_) {
    case BreakerState::kClosed:
      // The epoch means no window. The comparison is strict, so a call exactly at the expiry still
      // belongs to the old window.
      if (expiry_ != Clock::time_point{} && expiry_ < now) {
        NewGeneration(now);
      }
      break;
    case BreakerState::kOpen:
      if (expiry_ < now) {
        SetState(BreakerState::kHalfOpen, now);
      }
      break;
    case BreakerState::kHalfOpen:
      break;
  }
}

void CircuitBreaker::SetState(BreakerState state, Clock::time_point now) {
  if (state_ == state) {
    return;
  }
  state_ = state;
  // Must follow the assignment above, because the new expiry is chosen from state_.
  NewGeneration(now);
}

void CircuitBreaker::NewGeneration(Clock::time_point now) {
  ++generation_;
  counts_ = BreakerCounts{};
  switch (state_) {
    case BreakerState::kClosed:
      expiry_ = settings_.closed_interval == Clock::duration::zero() ? Clock::time_point{}
                                                                     : now + settings_.closed_interval;
      break;
    case BreakerState::kOpen:
      expiry_ = now + settings_.open_timeout;
      break;
    case BreakerState::kHalfOpen:
      expiry_ = Clock::time_point{};
      break;
  }
}

}  // namespace platform
