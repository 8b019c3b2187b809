/*
 * Drives the bucket with a clock that moves only when a test moves it, so refills can be checked
 * exactly and without waiting. Most tests empty the bucket first, then step the clock and count
 * how many calls are allowed.
 */
#include "platform/token_bucket.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TokenBucket::TimePoint now{};
  // The function holds a pointer to this clock, so the clock must stay in place and outlive the
  // bucket.
  TokenBucket::Clock fn() {
    return [this] { return now; };
  }
};

int AllowMany(TokenBucket& b, int n) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += b.Allow() ? 1 : 0;
  return allowed;
}

TEST(TokenBucket, StartsFullAndRefusesPastTheBurst) {
  FakeClock clock;
  TokenBucket b(20, 100, clock.fn());
  EXPECT_EQ(AllowMany(b, 100), 100);
  EXPECT_FALSE(b.Allow());
}

// New settings apply from the moment they come: the time before refills at the old rate.
TEST(TokenBucket, RetuneRefillsAtTheOldRateThenCapsAtTheNewBurst) {
  FakeClock clock;
  TokenBucket b(1, 10, clock.fn());
  ASSERT_EQ(AllowMany(b, 10), 10);
  clock.now += 4s;
  b.Retune(20, 100);
  EXPECT_DOUBLE_EQ(b.Tokens(), 4);
  clock.now += 1s;
  // The 4 tokens left from the old rate plus 1 s at 20/s make 24; the other six calls are refused.
  EXPECT_EQ(AllowMany(b, 30), 24);
  clock.now += 10s;  // 200 at 20/s, held to 100, then to the new burst
  b.Retune(1, 10);
  EXPECT_DOUBLE_EQ(b.Tokens(), 10);
  EXPECT_EQ(AllowMany(b, 11), 10);
  EXPECT_EQ(b.burst(), 10);
  EXPECT_DOUBLE_EQ(b.rate(), 1);
}

TEST(TokenBucket, RefillsAtTheRate) {
  FakeClock clock;
  TokenBucket b(20, 100, clock.fn());
  ASSERT_EQ(AllowMany(b, 100), 100);
  // 49 ms at 20/s is 0.98 of a token, just short of one.
  clock.now += 49ms;
  EXPECT_FALSE(b.Allow());
  clock.now += 1ms;  // 50 ms at 20/s is one token
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
}

TEST(TokenBucket, SlowRateGivesOneTokenPerPeriod) {
  FakeClock clock;
  // One token in 8640 s; a second less gives about 0.9999, which must still be refused.
  TokenBucket b(1.0 / 8640, 10, clock.fn());
  ASSERT_EQ(AllowMany(b, 10), 10);
  EXPECT_FALSE(b.Allow());
  clock.now += 8639s;
  EXPECT_FALSE(b.Allow());
  clock.now += 1s;
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
}

TEST(TokenBucket, RefillIsCappedAtTheBurst) {
  FakeClock clock;
  TokenBucket b(1, 3, clock.fn());
  ASSERT_EQ(AllowMany(b, 3), 3);
  clock.now += 1h;
  // An hour at 1/s would give 3600 tokens, but only the burst of 3 is kept.
  EXPECT_EQ(AllowMany(b, 10), 3);
}

TEST(TokenBucket, RefusalLeavesTheBucketUnchanged) {
  FakeClock clock;
  TokenBucket b(1, 2, clock.fn());
  ASSERT_EQ(AllowMany(b, 2), 2);
  clock.now += 500ms;
  EXPECT_FALSE(b.Allow());
  // Tokens reports the stored count, so the half token gained so far does not show.
  EXPECT_DOUBLE_EQ(b.Tokens(), 0);
  clock.now += 500ms;  // counted from the last success, not from the refusal
  EXPECT_TRUE(b.Allow());
}

TEST(TokenBucket, ClockGoingBackAddsNothing) {
  FakeClock clock;
  clock.now += 10s;
  TokenBucket b(1, 1, clock.fn());
  ASSERT_TRUE(b.Allow());
  // The time is now before the last update; it must count as zero and not as five tokens taken
  // away.
  clock.now -= 5s;
  EXPECT_FALSE(b.Allow());
}

}  // namespace
}  // namespace platform
