#include "middleware/ratelimit.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "platform/http/types.hpp"

namespace middleware {
namespace {

constexpr std::string_view kTierQuery =
    "SELECT tier FROM subscriptions WHERE user_id = $1 AND status = 'active' LIMIT 1";

constexpr std::string_view kPaidTiers[] = {"Pro", "Premium"};

// The tier query, then the bucket's refill and a token taken when there is one, in one call of the
// database's function (see the migrations).
constexpr std::string_view kTakeSharedToken = "SELECT take_rate_limit_token($1, $2, $3, $4, $5, $6, $7)";
// The function's second step alone: the tier lookup and the bucket's upsert, for a key whose update
// found no bucket.
constexpr std::string_view kUpsertSharedBucket = "SELECT upsert_rate_limit_bucket($1, $2, $3, $4, $5, $6, $7)";

// The function's first step for a key that has a bucket, as a statement of its own: prepared, it costs
// the database a quarter less than the function's call. No row: the key has no bucket yet. The
// bucket takes the settings of the tier looked up with it (the time before refills at the old ones,
// the count capped at the new burst), so a subscription change applies at the next request.
constexpr std::string_view kTakeKnownBucketToken =
    "WITH tier AS (SELECT COALESCE((SELECT NULLIF(s.tier, '') FROM subscriptions s "
    "WHERE s.user_id = $2::uuid AND s.status = 'active' LIMIT 1), 'Free') AS name), "
    "limits AS (SELECT CASE WHEN name = ANY($3::text[]) THEN $4::float8 ELSE $6::float8 END AS rate, "
    "CASE WHEN name = ANY($3::text[]) THEN $5::int ELSE $7::int END AS burst FROM tier) "
    "UPDATE rate_limit_buckets AS b SET (rate, burst, tokens, allowed, updated_at) = ("
    "SELECT l.rate, l.burst, CASE WHEN refilled >= 1 THEN refilled - 1 ELSE refilled END, refilled >= 1, "
    "clock_timestamp() FROM limits AS l, LATERAL (SELECT least(l.burst, b.burst, "
    "b.tokens + b.rate * extract(epoch FROM clock_timestamp() - b.updated_at)::float8) AS refilled) AS r) "
    "WHERE b.key = $1 RETURNING b.allowed";

std::string PaidTiersArray() {
  std::string out = "{";
  for (std::string_view tier : kPaidTiers) {
    if (out.size() > 1) out += ',';
    out += tier;
  }
  return out + "}";
}

// The slot of kTierLabels that `tier` counts under.
std::size_t TierSlot(std::string_view tier) {
  for (std::size_t i = 1; i < kTierLabels.size(); ++i) {
    if (tier == kTierLabels[i]) return i;
  }
  return 0;
}

}  // namespace

TierLimits LimitsForTier(std::string_view tier) {
  for (std::string_view paid : kPaidTiers) {
    if (tier == paid) return {20.0, 100};
  }
  return {1.0 / 8640.0, 10};
}

platform::Result<bool> TakeSharedToken(platform::pg::Pool& db, const platform::Context& ctx, std::string_view key,
                                       std::string_view userID) {
  using platform::pg::Arg;
  // Unnamed, the update would be parsed and planned at every request, while the function's statements
  // are planned once per connection.
  const bool prepared = db.prepares_statements();
  static const std::string paid_tiers = PaidTiersArray();
  static const TierLimits paid = LimitsForTier(kPaidTiers[0]);
  static const TierLimits free = LimitsForTier("Free");
  platform::pg::Param user = userID.empty() ? platform::pg::Param() : Arg(userID);
  if (prepared) {
    auto known = db.Exec(ctx, kTakeKnownBucketToken,
                         {Arg(key), user, Arg(paid_tiers), Arg(paid.rate), Arg(paid.burst), Arg(free.rate), Arg(free.burst)});
    if (!known.ok()) return known.error();
    if (!known->empty()) return known->Bool(0, 0);
  }
  auto rows = db.Exec(ctx, prepared ? kUpsertSharedBucket : kTakeSharedToken,
                      {Arg(key), user, Arg(paid_tiers), Arg(paid.rate), Arg(paid.burst), Arg(free.rate), Arg(free.burst)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return platform::Error("rate limit: no bucket row");
  return rows->Bool(0, 0);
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

platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimitStore store) {
  return RateLimit(db, ProcessRateLimiter(), store);
}

void RateLimiter::CountRefusal(std::string_view tier) { refusals_[TierSlot(tier)].Add(); }

std::uint64_t RateLimiter::refusals(std::string_view tier_label) const { return refusals_[TierSlot(tier_label)].value(); }

namespace {

enum class Decision { kAllowed, kRefused, kGone };

// What one store decides for a request; `key` is the caller's id, or without a caller the address.
// A refusal is counted here, under the tier that made it. kGone when the request's context ended
// during a statement: nobody waits for an answer then, and nothing is counted.
using Decide = Decision (*)(platform::pg::Pool& db, RateLimiter& limiter, platform::http::Request& r,
                            const std::string& key, bool caller);

Decision Refusal(RateLimiter& limiter, std::string_view tier) {
  limiter.CountRefusal(tier);
  return Decision::kRefused;
}

// The process's own buckets, the caller's made for the tier the database names.
Decision DecideInProcess(platform::pg::Pool& db, RateLimiter& limiter, platform::http::Request& r,
                         const std::string& key, bool caller) {
  if (!caller) return limiter.getLimiter(key, "Free").Allow() ? Decision::kAllowed : Refusal(limiter, "Free");
  // The tier query is the request's first statement: the route's first reads go out with it.
  if (r.read_ahead != nullptr) (*r.read_ahead)(r);
  std::optional<std::string> tier = QueryTier(db, r.ctx, key);
  // A client that left (or a server that closed) during the query made it fail: that "Free" must not
  // become the key's bucket.
  if (r.ctx.Done()) return Decision::kGone;
  if (!tier) return limiter.BucketAsIs(key).Allow() ? Decision::kAllowed : Refusal(limiter, "Free");
  return limiter.getLimiter(key, *tier).Allow() ? Decision::kAllowed : Refusal(limiter, *tier);
}

// One bucket per key in the database, shared by every server on it. When the statement fails, the
// process's limiter decides, as after a failed tier query.
Decision DecideShared(platform::pg::Pool& db, RateLimiter& limiter, platform::http::Request& r,
                      const std::string& key, bool caller) {
  // The statement is the request's first: the route's first reads go out with it.
  if (r.read_ahead != nullptr) (*r.read_ahead)(r);
  platform::Result<bool> taken = TakeSharedToken(db, r.ctx, key, caller ? std::string_view(key) : "");
  if (r.ctx.Done()) return Decision::kGone;
  bool allowed = taken.ok() ? taken.value() : limiter.BucketAsIs(key).Allow();
  return allowed ? Decision::kAllowed : Refusal(limiter, kSharedTierLabel);
}

}  // namespace

platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimiter& limiter, RateLimitStore store) {
  Decide decide = store == RateLimitStore::kPostgres ? &DecideShared : &DecideInProcess;
  return [&db, &limiter, decide](platform::http::Handler next) -> platform::http::Handler {
    return [&db, &limiter, decide, next = std::move(next)](platform::http::ResponseWriter& w,
                                                           platform::http::Request& r) {
      bool caller = r.ctx.has_user_id() && !r.ctx.user_id().empty();
      const std::string& key = caller ? r.ctx.user_id() : r.remote_addr;
      switch (decide(db, limiter, r, key, caller)) {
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
