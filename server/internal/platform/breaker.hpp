#pragma once
// A circuit breaker with closed, open and half-open states, configured per use (model providers,
// the page fetcher). Counting follows generations: every new window or state starts a generation,
// and a call's outcome counts only if no new generation began while it ran.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace platform {

// Refusal tags (Error::Is) and their texts.
inline constexpr std::string_view kErrBreakerOpen = "circuit breaker is open";
inline constexpr std::string_view kErrBreakerTooManyRequests = "too many requests";

struct BreakerCounts {
  std::uint32_t requests = 0;
  std::uint32_t total_successes = 0;
  std::uint32_t total_failures = 0;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t consecutive_failures = 0;
};

enum class BreakerState { kClosed, kHalfOpen, kOpen };
std::string_view BreakerStateName(BreakerState state);

struct BreakerSettings {
  using Clock = std::chrono::steady_clock;

  std::string name;
  // Calls admitted while half-open; that many consecutive successes close the breaker. 0 means 1.
  std::uint32_t max_half_open_requests = 1;
  // Length of a counting window while closed; zero keeps the counts until the state changes.
  Clock::duration closed_interval{};
  // Time spent open before the next call finds the breaker half-open; zero means 60 s.
  Clock::duration open_timeout{};
  // Evaluated on the closed-state counts after each failure; true opens the breaker.
  // Unset means "more than 5 consecutive failures".
  std::function<bool(const BreakerCounts&)> ready_to_trip;
  // Unset means the steady clock; tests inject their own.
  std::function<Clock::time_point()> now;
};

class CircuitBreaker {
 public:
  using Clock = BreakerSettings::Clock;

  explicit CircuitBreaker(BreakerSettings settings);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs `call` unless the breaker refuses it, and counts its outcome: an error result is a
  // failure, anything else a success. An exception counts as a failure and is rethrown.
  // `call` returns Result<T> or Status; a refusal comes back as that type holding the error.
  template <class F>
  std::invoke_result_t<F&> Execute(F&& call) {
    auto admitted = BeforeCall();
    if (!admitted.ok()) {
      return admitted.error();
    }
    try {
      auto result = call();
      AfterCall(admitted.value(), result.ok());
      return result;
    } catch (...) {
      AfterCall(admitted.value(), false);
      throw;
    }
  }

  const std::string& name() const { return settings_.name; }
  BreakerState state();
  BreakerCounts counts();

 private:
  Result<std::uint64_t> BeforeCall();
  void AfterCall(std::uint64_t generation, bool success);
  // Applies time-based transitions (window end, open period end).
  void Refresh(Clock::time_point now);
  void SetState(BreakerState state, Clock::time_point now);
  void NewGeneration(Clock::time_point now);

  BreakerSettings settings_;
  std::mutex mu_;
  BreakerState state_ = BreakerState::kClosed;
  std::uint64_t generation_ = 0;
  BreakerCounts counts_;
  Clock::time_point expiry_{};  // end of the window or open period; epoch when none
};

}  // namespace platform
