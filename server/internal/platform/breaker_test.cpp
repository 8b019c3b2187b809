/*
 * Drives the breaker through its states with a hand-moved clock, so no test sleeps. Two settings
 * are used: a failure ratio over a window with three trial calls, and a consecutive-failure rule
 * with no window and one trial call. Overlapping calls are produced on a single thread by calling
 * Execute from inside a running call, which works because the breaker does not hold its mutex
 * while the call runs.
 */
#include "platform/breaker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A clock that moves only through Advance. The function from fn() keeps a pointer to this object,
// so the clock must outlive the breaker; each test declares it first.
class FakeClock {
 public:
  CircuitBreaker::Clock::time_point now() const { return now_; }
  void Advance(CircuitBreaker::Clock::duration d) { now_ += d; }
  std::function<CircuitBreaker::Clock::time_point()> fn() {
    return [this] { return now_; };
  }

 private:
  // Starts well away from the epoch, which the breaker uses to mean no expiry.
  CircuitBreaker::Clock::time_point now_ = CircuitBreaker::Clock::time_point{} + 1000h;
};

// The model-provider settings: 600 s window, 60 s open, 3 half-open calls, ratio >= 0.6 of >= 5.
BreakerSettings RatioSettings(FakeClock& clock) {
  BreakerSettings s;
  s.name = "test_cb";
  s.max_half_open_requests = 3;
  s.closed_interval = 600s;
  s.open_timeout = 60s;
  s.ready_to_trip = [](const BreakerCounts& c) {
    // The failing call was counted on admission, so requests is at least 1 here.
    double ratio = static_cast<double>(c.total_failures) / static_cast<double>(c.requests);
    return c.requests >= 5 && ratio >= 0.6;
  };
  s.now = clock.fn();
  return s;
}

// The page-fetcher settings: opens on the third consecutive failure, no window, one trial call.
BreakerSettings ConsecutiveSettings(FakeClock& clock) {
  BreakerSettings s;
  s.name = "scraper_cb";
  s.max_half_open_requests = 1;
  s.open_timeout = 60s;
  s.ready_to_trip = [](const BreakerCounts& c) { return c.consecutive_failures > 2; };
  s.now = clock.fn();
  return s;
}

Status Succeed() {
  return Status();
}
Status Fail() {
  return Error("boom");
}

// Runs one call with the given outcome and reports whether the breaker let it run.
bool Call(CircuitBreaker& cb, bool success) {
  bool ran = false;
  Status st = cb.Execute([&] {
    ran = true;
    return success ? Succeed() : Fail();
  });
  // A call that did not run must come back as an error, never as a silent success.
  if (!ran) {
    EXPECT_FALSE(st.ok());
  }
  return ran;
}

TEST(CircuitBreaker, RatioRuleNeedsFiveRequestsInTheWindow) {
  FakeClock clock;
  CircuitBreaker cb(RatioSettings(clock));
  Call(cb, true);
  Call(cb, true);
  Call(cb, false);
  Call(cb, false);
  // Two failures in four calls give a ratio of 0.5, and four requests are below the minimum of
  // five.
  EXPECT_EQ(cb.state(), BreakerState::kClosed);
  Call(cb, false);  // 3 of 5 failed
  EXPECT_EQ(cb.state(), BreakerState::kOpen);

  // A fresh breaker whose window rolls over: 4 failures stay closed, the fifth opens it.
  CircuitBreaker fresh(RatioSettings(clock));
  // This failure belongs to the first window. Were it still counted after 601 s, the fourth
  // failure in the loop would be the fifth request and open the breaker.
  Call(fresh, false);
  clock.Advance(601s);
  for (int i = 0; i < 4; ++i) {
    Call(fresh, false);
  }
  EXPECT_EQ(fresh.state(), BreakerState::kClosed);
  EXPECT_EQ(fresh.counts().requests, 4u);
  Call(fresh, false);
  EXPECT_EQ(fresh.state(), BreakerState::kOpen);
}

TEST(CircuitBreaker, OpenRefusesUntilTheTimeoutThenHalfOpenAdmitsThree) {
  FakeClock clock;
  CircuitBreaker cb(RatioSettings(clock));
  for (int i = 0; i < 5; ++i) {
    Call(cb, false);
  }
  ASSERT_EQ(cb.state(), BreakerState::kOpen);

  Status refused = cb.Execute([] { return Succeed(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrBreakerOpen));
  EXPECT_EQ(refused.error().message(), "circuit breaker is open");

  clock.Advance(60s);
  EXPECT_EQ(cb.state(), BreakerState::kOpen) << "the open period ends strictly after 60 s";
  clock.Advance(1ms);
  EXPECT_EQ(cb.state(), BreakerState::kHalfOpen);

  // Three calls may start while half-open; a fourth one started during them is refused.
  int admitted = 0;
  Status refusal;
  // Each admitted call starts the next before it returns, so three are in progress when the fourth
  // is refused. The third call stores that refusal, then all three return success while unwinding.
  std::function<Status()> nested = [&]() -> Status {
    ++admitted;
    Status inner = cb.Execute(nested);
    if (!inner.ok()) {
      refusal = inner;
    }
    return Succeed();
  };
  EXPECT_TRUE(cb.Execute(nested).ok());
  EXPECT_EQ(admitted, 3);
  ASSERT_FALSE(refusal.ok());
  EXPECT_TRUE(refusal.error().Is(kErrBreakerTooManyRequests));
  EXPECT_EQ(cb.state(), BreakerState::kClosed) << "three successes close it";
}

TEST(CircuitBreaker, HalfOpenFailureReopensAndThreeSuccessesClose) {
  FakeClock clock;
  CircuitBreaker cb(RatioSettings(clock));
  for (int i = 0; i < 5; ++i) {
    Call(cb, false);
  }
  clock.Advance(61s);
  EXPECT_TRUE(Call(cb, true));
  // One failure reopens the breaker at once, although one trial succeeded and a third was still
  // allowed. A new 60 s open period starts here, so the next call is refused.
  EXPECT_TRUE(Call(cb, false));
  EXPECT_EQ(cb.state(), BreakerState::kOpen);
  EXPECT_FALSE(Call(cb, true));

  clock.Advance(61s);
  EXPECT_TRUE(Call(cb, true));
  EXPECT_TRUE(Call(cb, true));
  EXPECT_EQ(cb.state(), BreakerState::kHalfOpen);
  EXPECT_TRUE(Call(cb, true));
  EXPECT_EQ(cb.state(), BreakerState::kClosed);
  EXPECT_EQ(cb.counts().requests, 0u) << "closing starts a fresh window";
}

TEST(CircuitBreaker, OutcomeOfACallThatOutlivedItsWindowIsNotCounted) {
  FakeClock clock;
  CircuitBreaker cb(RatioSettings(clock));
  // Four failures leave the breaker one short of opening, so counting the next one in the old
  // window would show.
  for (int i = 0; i < 4; ++i) {
    Call(cb, false);
  }
  Status st = cb.Execute([&] {
    clock.Advance(601s);  // the window ends while this call runs
    return Fail();
  });
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "boom") << "the call's own error comes back unchanged";
  EXPECT_EQ(cb.state(), BreakerState::kClosed);
  EXPECT_EQ(cb.counts().total_failures, 0u);
}

TEST(CircuitBreaker, ConsecutiveRuleWithoutWindow) {
  FakeClock clock;
  CircuitBreaker cb(ConsecutiveSettings(clock));
  // The success in the middle resets the streak, which ends at 2; the rule needs more than 2.
  for (bool ok : {false, false, true, false, false}) {
    Call(cb, ok);
  }
  EXPECT_EQ(cb.state(), BreakerState::kClosed);
  clock.Advance(24h);  // no window: time alone clears nothing
  EXPECT_EQ(cb.counts().consecutive_failures, 2u);
  Call(cb, false);
  EXPECT_EQ(cb.state(), BreakerState::kOpen);

  clock.Advance(61s);
  // One trial call; a second one while it runs is refused.
  Status inner;
  Status trial = cb.Execute([&] {
    // Starts while the trial call holds the only slot. Its refusal is not counted as a failure, so
    // the trial's success still closes the breaker.
    inner = cb.Execute([] { return Succeed(); });
    return Succeed();
  });
  EXPECT_TRUE(trial.ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_TRUE(inner.error().Is(kErrBreakerTooManyRequests));
  EXPECT_EQ(cb.state(), BreakerState::kClosed);
}

TEST(CircuitBreaker, ExceptionCountsAsFailureAndPropagates) {
  FakeClock clock;
  CircuitBreaker cb(ConsecutiveSettings(clock));
  for (int i = 0; i < 3; ++i) {
    // Each throw must reach the caller, which also shows that all three calls were admitted; the
    // third opens the breaker.
    EXPECT_THROW(cb.Execute([]() -> Status { throw std::runtime_error("panic"); }), std::runtime_error);
  }
  EXPECT_EQ(cb.state(), BreakerState::kOpen);
}

TEST(CircuitBreaker, ResultValuesPassThrough) {
  FakeClock clock;
  CircuitBreaker cb(ConsecutiveSettings(clock));
  // Execute returns the callable's own type, here a Result with a value instead of a Status.
  Result<std::string> r = cb.Execute([] { return Result<std::string>(std::string("text")); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "text");
  EXPECT_EQ(cb.counts().total_successes, 1u);
}

}  // namespace
}  // namespace platform
