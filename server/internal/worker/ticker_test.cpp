/*
 * Checks the tick schedule against a hand-moved clock, and the waiting itself against the steady
 * clock. With the hand-moved clock a tick is already due or a stop already requested when Wait is
 * called, so it returns without sleeping. The stop case also has a fiber on a second thread wait
 * on an hour-long period.
 */
#include "worker/ticker.hpp"
#include "platform/fiber.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace worker {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<Clock::time_point> now{Clock::time_point(1000h)};
  std::function<Clock::time_point()> fn() {
    // The ticker keeps this pointer, so the clock must outlive it.
    return [this] { return now.load(); };
  }
};

TEST(Ticker, TicksFallAtWholeMultiplesOfThePeriodAfterStart) {
  ManualClock clock;
  const Clock::time_point start = clock.now;
  Ticker ticker(10s, clock.fn());
  EXPECT_EQ(ticker.next_tick(), start + 10s) << "no tick at start";

  std::stop_source never;
  clock.now = start + 10s;
  EXPECT_TRUE(ticker.Wait(never.get_token()));
  EXPECT_EQ(ticker.next_tick(), start + 20s);

  // A late caller does not shift the schedule.
  clock.now = start + 21s;
  EXPECT_TRUE(ticker.Wait(never.get_token()));
  EXPECT_EQ(ticker.next_tick(), start + 30s);
}

TEST(Ticker, ASlowCycleHoldsOneTickAndDropsTheRest) {
  ManualClock clock;
  const Clock::time_point start = clock.now;
  Ticker ticker(10s, clock.fn());
  // Ticks at 10, 20 and 30 s fell during a cycle that ended at 35 s: one is delivered at once.
  clock.now = start + 35s;
  std::stop_source never;
  EXPECT_TRUE(ticker.Wait(never.get_token()));
  // (35 - 10) / 10 gives 2 missed ticks, so the due time moves by 3 periods, from 10 to 40 s.
  EXPECT_EQ(ticker.next_tick(), start + 40s);
}

TEST(Ticker, StopEndsTheWaitAndWinsOverADueTick) {
  ManualClock clock;
  Ticker due(10s, clock.fn());
  clock.now = clock.now.load() + 10s;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(due.Wait(stopped.get_token()));

  Ticker far(1h);
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = platform::RunInFiber([&] { return far.Wait(stop.get_token()) ? 1 : 0; }); });
  // The stop may land before or during the wait; either way Wait gives false, hence 0.
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(Ticker, WaitsOnTheRealClock) {
  Ticker ticker(1ms);
  std::stop_source never;
  const Clock::time_point first = ticker.next_tick();
  EXPECT_TRUE(ticker.Wait(never.get_token()));
  EXPECT_TRUE(ticker.Wait(never.get_token()));
  // Each wait moves the due time by at least 1 ms, so two leave it at least 2 ms past `first`.
  EXPECT_GT(ticker.next_tick(), first + 1ms);
}

}  // namespace
}  // namespace worker
