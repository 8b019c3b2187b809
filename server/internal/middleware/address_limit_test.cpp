#include "middleware/address_limit.hpp"

#include <gtest/gtest.h>

#include "middleware/ratelimit.hpp"

namespace middleware {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  platform::TokenBucket::TimePoint now{};
  platform::TokenBucket::Clock fn() {
    return [this] { return now; };
  }
};

class AddressLimit : public ::testing::Test {
 protected:
  // One request from `addr` through the middleware; the answer's status, 204 when it went on.
  platform::http::ResponseWriter Hit(const std::string& addr, const std::string& forwarded = "") {
    platform::http::Request r;
    r.remote_addr = addr;
    if (!forwarded.empty()) r.headers.Add("X-Forwarded-For", forwarded);
    platform::http::ResponseWriter w;
    handler_(w, r);
    return w;
  }
  int HitMany(const std::string& addr, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += Hit(addr).status() == 204 ? 1 : 0;
    return ok;
  }

  FakeClock clock_;
  AddressLimiter limiter_{6, *platform::http::TrustedProxies::Parse("127.0.0.1"), clock_.fn()};
  platform::http::Handler handler_ = limiter_.Limit()([](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.WriteHeader(204);
  });
};

TEST_F(AddressLimit, ABurstPerMinuteThenTheAddressesRefusalWithRetryAfter) {
  EXPECT_EQ(HitMany("203.0.113.7:1000", 6), 6);
  platform::http::ResponseWriter w = Hit("203.0.113.7:1001");  // another port: the same client
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), std::string(kAddressRateExceeded) + "\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("Retry-After"), "10");  // 6 a minute: one every 10 s
  clock_.now += 7s;
  EXPECT_EQ(Hit("203.0.113.7:1002").header().Get("Retry-After"), "3");
  clock_.now += 3s;
  EXPECT_EQ(HitMany("203.0.113.7:1003", 2), 1);
  EXPECT_EQ(HitMany("203.0.113.8:1000", 6), 6);  // another address has its own bucket
}

TEST_F(AddressLimit, ClientsBehindATrustedProxyHaveBucketsOfTheirOwn) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Hit("127.0.0.1:5000", "198.51.100.1").status(), 204);
  EXPECT_EQ(Hit("127.0.0.1:5001", "198.51.100.1").status(), 429);
  EXPECT_EQ(Hit("127.0.0.1:5001", "198.51.100.1, 198.51.100.2").status(), 204);
  // From an untrusted peer the header is the client's own text.
  EXPECT_EQ(HitMany("203.0.113.7:1000", 6), 6);
  EXPECT_EQ(Hit("203.0.113.7:1000", "198.51.100.3").status(), 429);
}

TEST_F(AddressLimit, BucketsThatFilledUpAgainAreDropped) {
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(limiter_.Take("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)), 0);
  // Each new address spent one token: none is full again yet, so the map holds them all.
  EXPECT_EQ(limiter_.size(), 3000u);
  clock_.now += 50s;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(limiter_.Take("10.9.9.8"), 0);
  // A minute on, every bucket but the one drained at 50 s is full: only that one stays.
  clock_.now += 10s;
  ASSERT_EQ(limiter_.Take("10.9.9.9"), 0);
  EXPECT_EQ(limiter_.size(), 2u);
  EXPECT_EQ(limiter_.Take("10.9.9.8"), 0);
  EXPECT_NE(limiter_.Take("10.9.9.8"), 0);
}

// A flood of new addresses, 100 a second, each full again 10 s later: the map keeps about the last
// 10 s of them, not all.
TEST_F(AddressLimit, AFloodOfNewAddressesKeepsTheMapBounded) {
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(limiter_.Take("2001:db8::" + std::to_string(i)), 0);
    clock_.now += 10ms;
  }
  EXPECT_LT(limiter_.size(), 2500u);
}

}  // namespace
}  // namespace middleware
