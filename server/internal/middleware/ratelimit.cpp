#include "middleware/ratelimit.hpp"

#include <mutex>
#include <utility>

#include "handler/common.hpp"

namespace middleware {
namespace {

constexpr std::string_view kTierQuery =
    "SELECT tier FROM subscriptions WHERE user_id = $1 AND status = 'active' LIMIT 1";

}  // namespace

TierLimits LimitsForTier(std::string_view tier) {
  if (tier == "Pro" || tier == "Premium") {
    return {20.0, 100};
  }
  return {1.0 / 8640.0, 10};
}

RateLimiter::RateLimiter(platform::TokenBucket::Clock clock) : clock_(std::move(clock)) {}

platform::TokenBucket& RateLimiter::getLimiter(const std::string& key, std::string_view tier) {
  std::unique_lock lock(limiterMux);
  auto it = limiters.find(key);
  if (it != limiters.end()) {
    return *it->second;
  }
  TierLimits limits = LimitsForTier(tier);
  auto bucket = std::make_unique<platform::TokenBucket>(limits.rate, limits.burst, clock_);
  return *limiters.emplace(key, std::move(bucket)).first->second;
}

std::size_t RateLimiter::size() {
  std::unique_lock lock(limiterMux);
  return limiters.size();
}

RateLimiter& ProcessRateLimiter() {
  static RateLimiter limiter;
  return limiter;
}

std::string LookupTier(platform::pg::Pool& db, const platform::Context& ctx, std::string_view userID) {
  auto rows = db.Exec(ctx, kTierQuery, {platform::pg::Arg(userID)});
  if (!rows.ok() || rows->empty() || rows->Text(0, 0).empty()) {
    return "Free";
  }
  return std::string(rows->Text(0, 0));
}

platform::http::Middleware RateLimit(platform::pg::Pool& db) { return RateLimit(db, ProcessRateLimiter()); }

platform::http::Middleware RateLimit(platform::pg::Pool& db, RateLimiter& limiter) {
  return [&db, &limiter](platform::http::Handler next) -> platform::http::Handler {
    return [&db, &limiter, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      if (r.ctx.has_user_id() && !r.ctx.user_id().empty()) {
        // The tier query is the request's first statement: the route's first reads go out with it.
        if (r.read_ahead != nullptr) (*r.read_ahead)(r);
        std::string tier = LookupTier(db, r.ctx, r.ctx.user_id());
        // A client that left (or a server that closed) during the query made it fail: that "Free" must
        // not become the key's bucket for good. Nobody waits for an answer.
        if (r.ctx.Done()) return;
        if (!limiter.getLimiter(r.ctx.user_id(), tier).Allow()) {
          handler::SendPlainError(w, kUserQuotaExceeded, 429);
          return;
        }
      } else if (!limiter.getLimiter(r.remote_addr, "Free").Allow()) {
        handler::SendPlainError(w, kAddressRateExceeded, 429);
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace middleware
