#pragma once
// Tiered rate limiting for the protected routes, after JWTAuth. One token bucket per key (the caller's
// id, else the client address), created at the key's first request with the settings of the caller's
// subscription tier, retuned whenever a request finds the tier changed, and kept in process memory
// until exit.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context.hpp"
#include "platform/http/types.hpp"
#include "platform/metrics.hpp"
#include "platform/pg/pool.hpp"
#include "platform/token_bucket.hpp"

namespace middleware {

struct TierLimits {
  double rate;  // tokens per second
  int burst;
};

// "Pro" and "Premium" (exactly): 20/s, burst 100; anything else: ten a day, burst 10.
TierLimits LimitsForTier(std::string_view tier);
// Whether `tier` is one of the paid ones ("Pro", "Premium").
bool IsPaidTier(std::string_view tier);

// Where the buckets live: in this process (each server its own), or in PostgreSQL, shared by every
// server on the database.
enum class RateLimitStore { kMemory, kPostgres };

// The reads a route's handler starts with, queued on the request's context for `caller` (see
// pg::ReadAhead) so that they travel with the limiter's statement, the request's first. Declared by
// the repositories that answer them; bound to a route in the route table.
using FirstReads = std::function<platform::Context(const platform::Context& ctx, std::string_view caller)>;

// The tiers refusals are counted under: "Pro" and "Premium" as such, every other tier (with Free's
// limits) as "Free"; with the shared store, whose statement settles the tier inside the database,
// "shared".
inline constexpr std::string_view kSharedTierLabel = "shared";
inline constexpr std::array<std::string_view, 4> kTierLabels = {"Free", "Pro", "Premium", kSharedTierLabel};

// The map of buckets by key. The server uses the one process-wide instance; tests make their own with
// a fake clock.
class RateLimiter {
 public:
  explicit RateLimiter(platform::TokenBucket::Clock clock = platform::TokenBucket::SteadyClock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The bucket of `key`, created full with the settings of `tier` when the key is new; an existing
  // bucket takes `tier`'s settings when they differ (TokenBucket::Retune), so a subscription change
  // applies at the next request. Buckets are never removed, so the reference stays valid for the
  // limiter's life.
  platform::TokenBucket& getLimiter(const std::string& key, std::string_view tier);
  // The bucket of `key` as it is, for a request whose tier is unknown; a new key's gets Free settings.
  platform::TokenBucket& BucketAsIs(const std::string& key);

  std::size_t size();

  // Requests refused under `tier`, counted and read by tier label (kTierLabels).
  void CountRefusal(std::string_view tier);
  std::uint64_t refusals(std::string_view tier_label) const;

 private:
  std::array<platform::metrics::Counter, kTierLabels.size()> refusals_;
  platform::TokenBucket& Find(const std::string& key, std::string_view tier, bool* found);

  platform::TokenBucket::Clock clock_;
  std::shared_mutex limiterMux;  // always taken exclusively; held only for the lookup or insertion
  std::unordered_map<std::string, std::unique_ptr<platform::TokenBucket>> limiters;
};

// The instance behind RateLimit(db).
RateLimiter& ProcessRateLimiter();

// The caller's tier from an active subscription; "Free" when the query fails (the table may be
// missing), finds no row or finds an empty text.
std::string LookupTier(platform::pg::Pool& db, const platform::Context& ctx, std::string_view userID);
// The same, but nullopt when the query fails: a failure must not retune a bucket to Free.
std::optional<std::string> QueryTier(platform::pg::Pool& db, const platform::Context& ctx, std::string_view userID);

inline constexpr std::string_view kUserQuotaExceeded =
    R"({"code":429, "message":"Too Many Requests: Daily quota or rate limit exceeded"})";
inline constexpr std::string_view kAddressRateExceeded =
    R"({"code":429, "message":"Too Many Requests: Rate limit exceeded"})";

// The middleware over the process-wide limiter: answers 429 through WritePlainError, or calls next with
// the request and writer unchanged. The tier query runs on every request that carries a caller id; a
// request whose context ended meanwhile stops there, unanswered, and creates no bucket.
// A failed tier query leaves the caller's bucket as it is (a new one gets Free settings). With the
// PostgreSQL store, a failed statement falls back to the process's limiter in the same way.
// `first_reads` are queued just before the request's first statement (the tier query, or the shared
// bucket's), to travel with it.
platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimitStore store = RateLimitStore::kMemory,
                                     FirstReads first_reads = nullptr);
platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimiter& limiter,
                                     RateLimitStore store = RateLimitStore::kMemory,
                                     FirstReads first_reads = nullptr);

}  // namespace middleware
