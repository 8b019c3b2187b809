#pragma once
// A request limit per client IP for routes without a caller (registration): `per_minute` requests a
// minute, and as many at once. Keyed by the IP alone, as each new connection brings a new port. A
// bucket is dropped once it has filled up again, when it says what no bucket says: memory follows
// the addresses seen within about a minute, not every address ever seen.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/client_address.hpp"
#include "platform/http/types.hpp"
#include "platform/token_bucket.hpp"

namespace middleware {

class AddressLimiter {
 public:
  using Clock = platform::TokenBucket::Clock;
  using TimePoint = platform::TokenBucket::TimePoint;

  // `per_minute` > 0.
  explicit AddressLimiter(int per_minute, platform::http::TrustedProxies proxies = {},
                          Clock clock = platform::TokenBucket::SteadyClock());
  AddressLimiter(const AddressLimiter&) = delete;
  AddressLimiter& operator=(const AddressLimiter&) = delete;

  // Takes a token of `ip`'s bucket: 0 when taken, else the whole seconds until one is back (at least 1).
  int Take(const std::string& ip);

  std::size_t size();

  // Answers 429 with the address key's plain-text refusal and Retry-After, or calls next unchanged.
  platform::http::Middleware Limit();

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  double Refilled(const Bucket& b, TimePoint now) const;
  void DropFullBuckets(TimePoint now);

  const double rate_;  // tokens per second
  const double burst_;
  const platform::http::TrustedProxies proxies_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  TimePoint last_sweep_;
  std::size_t sweep_at_;  // the map's size that starts a sweep before its time
};

}  // namespace middleware
