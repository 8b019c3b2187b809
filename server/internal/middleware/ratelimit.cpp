#include "middleware/ratelimit.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http/types.hpp"
#include "repository/rate_limit_repository.hpp"

namespace middleware {
namespace {

constexpr std::string_view kTierQuery =
    "SELECT tier FROM subscriptions WHERE user_id = $1 AND status = 'active' LIMIT 1";

constexpr std::string_view kPaidTiers[] = {"Pro", "Premium"};

// The slot of kTierLabels that `tier` counts under.
std::size_t TierSlot(std::string_view tier) {
  for (std::size_t i = 1; i < kTierLabels.size(); ++i) {
    if (tier == kTierLabels[i]) return i;
  }
  return 0;
}

}  // namespace

bool IsPaidTier(std::string_view tier) {
  for (std::string_view paid : kPaidTiers) {
    if (tier == paid) return true;
  }
  return false;
}

TierLimits LimitsForTier(std::string_view tier) {
  for (std::string_view paid : kPaidTiers) {
    if (tier == paid) return {20.0, 100};
  }
  return {1.0 / 8640.0, 10};
}

RateLimiter::RateLimiter(platform::TokenBucket::Clock clock) : clock_(std::move(clock)) {}

platform::TokenBucket& RateLimiter::Find(const std::string& key, std::string_view tier, bool* found) {
  std::unique_lock lock(limiterMux);
  auto it = limiters.find(key);
  *found = it != limiters.end();
  if (*found) {
    return *it->second;
  }
  TierLimits limits = LimitsForTier(tier);
  auto bucket = std::make_unique<platform::TokenBucket>(limits.rate, limits.burst, clock_);
  return *limiters.emplace(key, std::move(bucket)).first->second;
}

platform::TokenBucket& RateLimiter::getLimiter(const std::string& key, std::string_view tier) {
  bool found = false;
  platform::TokenBucket& bucket = Find(key, tier, &found);
  if (found) {
    // Under the bucket's own lock, not the map's.
    TierLimits limits = LimitsForTier(tier);
    bucket.Retune(limits.rate, limits.burst);
  }
  return bucket;
}

platform::TokenBucket& RateLimiter::BucketAsIs(const std::string& key) {
  bool found = false;
  return Find(key, "Free", &found);
}

std::size_t RateLimiter::size() {
  std::unique_lock lock(limiterMux);
  return limiters.size();
}

RateLimiter& ProcessRateLimiter() {
  static RateLimiter limiter;
  return limiter;
}

std::optional<std::string> QueryTier(platform::pg::Pool& db, const platform::Context& ctx, std::string_view userID) {
  auto rows = db.Exec(ctx, kTierQuery, {platform::pg::Arg(userID)});
  if (!rows.ok()) return std::nullopt;
  if (rows->empty() || rows->Text(0, 0).empty()) return "Free";
  return std::string(rows->Text(0, 0));
}

std::string LookupTier(platform::pg::Pool& db, const platform::Context& ctx, std::string_view userID) {
  return QueryTier(db, ctx, userID).value_or("Free");
}

platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimitStore store, FirstReads first_reads) {
  return RateLimit(db, ProcessRateLimiter(), store, std::move(first_reads));
}

void RateLimiter::CountRefusal(std::string_view tier) { refusals_[TierSlot(tier)].Add(); }

std::uint64_t RateLimiter::refusals(std::string_view tier_label) const { return refusals_[TierSlot(tier_label)].value(); }

namespace {

enum class Decision { kAllowed, kRefused, kGone };

Decision Refusal(RateLimiter& limiter, std::string_view tier) {
  limiter.CountRefusal(tier);
  return Decision::kRefused;
}

// What the middleware of one route holds: the stores, and the reads its handler starts with.
struct RouteLimiter {
  platform::pg::Pool& db;
  RateLimiter& limiter;
  repository::RateLimitRepository shared;
  FirstReads first_reads;

  // The request's first statement is about to go out: the route's first reads go with it.
  void SendFirstReadsAlong(platform::http::Request& r) const {
    if (first_reads) r.ctx = first_reads(r.ctx, r.ctx.user_id());
  }
};

// The shared store's buckets, with the settings of LimitsForTier.
repository::RateLimitRepository SharedBuckets(platform::pg::Pool& db) {
  const TierLimits paid = LimitsForTier(kPaidTiers[0]);
  const TierLimits free = LimitsForTier("Free");
  return {db, kPaidTiers, {paid.rate, paid.burst}, {free.rate, free.burst}};
}

// What one store decides for a request; `key` is the caller's id, or without a caller the address.
// A refusal is counted here, under the tier that made it. kGone when the request's context ended
// during a statement: nobody waits for an answer then, and nothing is counted.
using Decide = Decision (*)(const RouteLimiter& route, platform::http::Request& r, const std::string& key,
                            bool caller);

// The process's own buckets, the caller's made for the tier the database names.
Decision DecideInProcess(const RouteLimiter& route, platform::http::Request& r, const std::string& key,
                         bool caller) {
  RateLimiter& limiter = route.limiter;
  if (!caller) return limiter.getLimiter(key, "Free").Allow() ? Decision::kAllowed : Refusal(limiter, "Free");
  route.SendFirstReadsAlong(r);
  std::optional<std::string> tier = QueryTier(route.db, r.ctx, key);
  // A client that left (or a server that closed) during the query made it fail: that "Free" must not
  // become the key's bucket.
  if (r.ctx.Done()) return Decision::kGone;
  if (!tier) return limiter.BucketAsIs(key).Allow() ? Decision::kAllowed : Refusal(limiter, "Free");
  return limiter.getLimiter(key, *tier).Allow() ? Decision::kAllowed : Refusal(limiter, *tier);
}

// One bucket per key in the database, shared by every server on it. When the statement fails, the
// process's limiter decides, as after a failed tier query.
Decision DecideShared(const RouteLimiter& route, platform::http::Request& r, const std::string& key,
                      bool caller) {
  route.SendFirstReadsAlong(r);
  platform::Result<bool> taken = route.shared.TakeToken(r.ctx, key, caller ? std::string_view(key) : "");
  if (r.ctx.Done()) return Decision::kGone;
  bool allowed = taken.ok() ? taken.value() : route.limiter.BucketAsIs(key).Allow();
  return allowed ? Decision::kAllowed : Refusal(route.limiter, kSharedTierLabel);
}

}  // namespace

platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimiter& limiter, RateLimitStore store,
                                     FirstReads first_reads) {
  Decide decide = store == RateLimitStore::kPostgres ? &DecideShared : &DecideInProcess;
  auto route = std::make_shared<const RouteLimiter>(
      RouteLimiter{db, limiter, SharedBuckets(db), std::move(first_reads)});
  return [route, decide](platform::http::Handler next) -> platform::http::Handler {
    return [route, decide, next = std::move(next)](platform::http::ResponseWriter& w,
                                                   platform::http::Request& r) {
      bool caller = r.ctx.has_user_id() && !r.ctx.user_id().empty();
      const std::string& key = caller ? r.ctx.user_id() : r.remote_addr;
      switch (decide(*route, r, key, caller)) {
        case Decision::kGone:
          return;
        case Decision::kRefused:
          platform::http::WritePlainError(w, caller ? kUserQuotaExceeded : kAddressRateExceeded, 429);
          return;
        case Decision::kAllowed:
          next(w, r);
          return;
      }
    };
  };
}

}  // namespace middleware
