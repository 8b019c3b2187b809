#include "middleware/address_limit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/http/types.hpp"
#include "middleware/ratelimit.hpp"

namespace middleware {
namespace {

// Below this many buckets, full ones are only swept once per refill time.
constexpr std::size_t kMinSweepSize = 1024;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AddressLimiter::AddressLimiter(int per_minute, platform::http::TrustedProxies proxies, Clock clock)
    : rate_(per_minute / 60.0),
      burst_(per_minute),
      proxies_(std::move(proxies)),
      clock_(std::move(clock)),
      last_sweep_(clock_()),
      sweep_at_(kMinSweepSize) {}

double AddressLimiter::Refilled(const Bucket& b, TimePoint now) const {
  double elapsed = now > b.last ? Seconds(now - b.last) : 0.0;
  return std::min(burst_, b.tokens + elapsed * rate_);
}

int AddressLimiter::Take(const std::string& ip) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  // Every bucket untouched for a refill time is full by now; a map grown to twice its size since the
  // last sweep is swept early, so a flood of new addresses costs memory for about a second's worth.
  if (Seconds(now - last_sweep_) >= burst_ / rate_ || buckets_.size() >= sweep_at_) DropFullBuckets(now);

  auto [it, added] = buckets_.try_emplace(ip, Bucket{burst_, now});
  Bucket& b = it->second;
  double tokens = Refilled(b, now);
  if (tokens < 1) return std::max(1, static_cast<int>(std::ceil((1 - tokens) / rate_)));
  b.tokens = tokens - 1;
  b.last = now;
  return 0;
}

void AddressLimiter::DropFullBuckets(TimePoint now) {
  std::erase_if(buckets_, [&](const auto& entry) { return Refilled(entry.second, now) >= burst_; });
  last_sweep_ = now;
  sweep_at_ = std::max(kMinSweepSize, 2 * buckets_.size());
}

std::size_t AddressLimiter::size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

platform::http::Middleware AddressLimiter::Limit() {
  return [this](platform::http::Handler next) -> platform::http::Handler {
    return [this, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      int wait = Take(platform::http::ClientIp(r, proxies_));
      if (wait > 0) {
        w.header().Set("Retry-After", std::to_string(wait));
        platform::http::WritePlainError(w, kAddressRateExceeded, 429);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace middleware
