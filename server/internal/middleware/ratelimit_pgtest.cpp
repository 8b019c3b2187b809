#include "middleware/ratelimit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "middleware/jwt.hpp"
#include "support/test_db.hpp"

namespace middleware {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTiers, OnlyExactProAndPremiumGetTheFastLane) {
  struct Case {
    std::string_view tier;
    double rate;
    int burst;
  };
  const Case cases[] = {
      {"Pro", 20, 100},         {"Premium", 20, 100},        {"Free", 1.0 / 8640, 10},
      {"pro", 1.0 / 8640, 10},  {"PREMIUM", 1.0 / 8640, 10}, {"", 1.0 / 8640, 10},
      {"Pro ", 1.0 / 8640, 10}, {"Enterprise", 1.0 / 8640, 10},
  };
  for (const Case& c : cases) {
    TierLimits l = LimitsForTier(c.tier);
    EXPECT_DOUBLE_EQ(l.rate, c.rate) << c.tier;
    EXPECT_EQ(l.burst, c.burst) << c.tier;
  }
}

struct FakeClock {
  platform::TokenBucket::TimePoint now{};
  platform::TokenBucket::Clock fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiterMap, ABucketFollowsItsTierAndKeysNeverShare) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  platform::TokenBucket& a = limiter.getLimiter("user-a", "Pro");
  EXPECT_EQ(a.burst(), 100);
  EXPECT_EQ(&limiter.getLimiter("user-a", "Premium"), &a);
  EXPECT_DOUBLE_EQ(a.Tokens(), 100);
  // Down to Free: the count is capped at the new burst.
  EXPECT_EQ(&limiter.getLimiter("user-a", "Free"), &a);
  EXPECT_EQ(a.burst(), 10);
  EXPECT_DOUBLE_EQ(a.rate(), 1.0 / 8640);
  EXPECT_DOUBLE_EQ(a.Tokens(), 10);
  // An unknown tier changes nothing.
  EXPECT_EQ(&limiter.BucketAsIs("user-a"), &a);
  EXPECT_EQ(a.burst(), 10);
  platform::TokenBucket& b = limiter.getLimiter("user-b", "Pro");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(limiter.getLimiter("127.0.0.1:5000", "Pro").burst(), 100);
  EXPECT_EQ(limiter.BucketAsIs("new-key").burst(), 10);
  EXPECT_EQ(limiter.size(), 4u);
}

// The middleware over a fresh database and a limiter of its own with a hand-moved clock.
class RateLimitMiddleware : public ::testing::Test {
 protected:
  RateLimitMiddleware() : limiter_(clock_.fn()), handler_(RateLimit(db_.pool(), limiter_)(Next())) {}

  platform::http::Handler Next() {
    return [this](platform::http::ResponseWriter& w, platform::http::Request&) {
      ++served_;
      w.WriteHeader(204);
    };
  }

  // One request as `user` (empty: no caller id) from `addr`; returns the status.
  int Hit(const std::string& user, const std::string& addr = "10.0.0.1:4000", std::string* body = nullptr) {
    platform::http::Request r;
    r.remote_addr = addr;
    if (!user.empty()) r.ctx = r.ctx.WithUserID(user);
    platform::http::ResponseWriter w;
    handler_(w, r);
    if (body != nullptr) *body = w.body();
    return w.status();
  }

  int HitMany(const std::string& user, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += Hit(user) == 204 ? 1 : 0;
    return ok;
  }

  testing::TestDb db_;
  FakeClock clock_;
  RateLimiter limiter_;
  platform::http::Handler handler_;
  int served_ = 0;
};

constexpr const char* kUser = "11111111-1111-1111-1111-111111111111";
constexpr const char* kOther = "22222222-2222-2222-2222-222222222222";

TEST_F(RateLimitMiddleware, FreeUserGetsTenThenOneEvery8640Seconds) {
  EXPECT_EQ(HitMany(kUser, 10), 10);
  std::string body;
  EXPECT_EQ(Hit(kUser, "x", &body), 429);
  EXPECT_EQ(body, "{\"code\":429, \"message\":\"Too Many Requests: Daily quota or rate limit exceeded\"}\n");
  EXPECT_EQ(kUserQuotaExceeded.size(), 79u);
  clock_.now += 8639s;
  EXPECT_EQ(Hit(kUser), 429);
  clock_.now += 1s;
  EXPECT_EQ(Hit(kUser), 204);
  EXPECT_EQ(Hit(kUser), 429);
  EXPECT_EQ(served_, 11);
  // Another user has a bucket of their own.
  EXPECT_EQ(Hit(kOther), 204);
}

TEST_F(RateLimitMiddleware, ActiveProSubscriptionGetsBurst100) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('11111111-1111-1111-1111-111111111111', "
          "'cancelled', 'Free'), ('11111111-1111-1111-1111-111111111111', 'active', 'Pro')");
  EXPECT_EQ(HitMany(kUser, 100), 100);
  EXPECT_EQ(Hit(kUser), 429);
  clock_.now += 50ms;
  EXPECT_EQ(Hit(kUser), 204);
  EXPECT_EQ(Hit(kUser), 429);
}

TEST_F(RateLimitMiddleware, TierTextsOtherThanProOrPremiumAreFree) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
          "('11111111-1111-1111-1111-111111111111', 'active', 'pro'), "
          "('22222222-2222-2222-2222-222222222222', 'inactive', 'Pro'), "
          "('33333333-3333-3333-3333-333333333333', 'active', ''), "
          "('44444444-4444-4444-4444-444444444444', 'active', 'Premium')");
  EXPECT_EQ(LookupTier(db_.pool(), {}, kUser), "pro");
  EXPECT_EQ(LookupTier(db_.pool(), {}, kOther), "Free");
  EXPECT_EQ(LookupTier(db_.pool(), {}, "33333333-3333-3333-3333-333333333333"), "Free");
  EXPECT_EQ(LookupTier(db_.pool(), {}, "not-a-uuid"), "Free");
  EXPECT_EQ(HitMany(kUser, 11), 10);
  EXPECT_EQ(HitMany("44444444-4444-4444-4444-444444444444", 101), 100);
}

TEST_F(RateLimitMiddleware, MissingSubscriptionsTableMeansFreeAndStillServed) {
  db_.Sql("DROP TABLE subscriptions");
  EXPECT_EQ(LookupTier(db_.pool(), {}, kUser), "Free");
  EXPECT_EQ(HitMany(kUser, 11), 10);
  EXPECT_EQ(served_, 10);
}

TEST_F(RateLimitMiddleware, ABucketFollowsTheCallersTier) {
  EXPECT_EQ(HitMany(kUser, 11), 10);
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
          "('11111111-1111-1111-1111-111111111111', 'active', 'Pro')");
  // Upgraded: the empty bucket now refills at 20/s up to 100.
  EXPECT_EQ(Hit(kUser), 429);
  clock_.now += 50ms;
  EXPECT_EQ(Hit(kUser), 204);
  clock_.now += 10s;
  EXPECT_EQ(HitMany(kUser, 101), 100);
  // Cancelled: Free's burst caps the full bucket, and Free's rate refills it.
  clock_.now += 10s;
  db_.Sql("UPDATE subscriptions SET status = 'cancelled'");
  EXPECT_EQ(HitMany(kUser, 11), 10);
  clock_.now += 10s;
  EXPECT_EQ(Hit(kUser), 429);
  clock_.now += 8640s;
  EXPECT_EQ(HitMany(kUser, 2), 1);
}

// A failed tier query reads as "Free" for a new key, but must not take a paid bucket down to Free.
TEST_F(RateLimitMiddleware, AFailedTierQueryLeavesTheBucketAsItIs) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
          "('11111111-1111-1111-1111-111111111111', 'active', 'Pro')");
  EXPECT_EQ(HitMany(kUser, 50), 50);
  db_.Sql("DROP TABLE subscriptions");
  EXPECT_EQ(HitMany(kUser, 51), 50);
  clock_.now += 1s;
  EXPECT_EQ(HitMany(kUser, 21), 20);
  EXPECT_EQ(HitMany(kOther, 11), 10);
}

// A request whose client left during the tier query (its context is done, so the query failed) must
// not fix the caller's bucket at the free settings: it answers nothing and makes no bucket.
TEST_F(RateLimitMiddleware, AnAbandonedRequestMakesNoBucket) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
          "('11111111-1111-1111-1111-111111111111', 'active', 'Pro')");
  std::stop_source gone;
  gone.request_stop();
  platform::http::Request r;
  r.ctx = platform::Context(gone.get_token()).WithUserID(kUser);
  platform::http::ResponseWriter w;
  handler_(w, r);
  EXPECT_EQ(limiter_.size(), 0u);
  EXPECT_EQ(served_, 0);
  EXPECT_EQ(HitMany(kUser, 101), 100);
}

TEST_F(RateLimitMiddleware, RequestsWithoutCallerAreLimitedByAddress) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Hit("", "10.0.0.9:5555"), 204);
  std::string body;
  EXPECT_EQ(Hit("", "10.0.0.9:5555", &body), 429);
  EXPECT_EQ(body, "{\"code\":429, \"message\":\"Too Many Requests: Rate limit exceeded\"}\n");
  EXPECT_EQ(kAddressRateExceeded.size(), 64u);
  EXPECT_EQ(Hit("", "10.0.0.9:5556"), 204);  // the port is part of the key
  // A caller id equal to the address text shares its bucket.
  EXPECT_EQ(Hit("10.0.0.9:5555"), 429);
}

TEST_F(RateLimitMiddleware, RequestRefusedByTheTokenCheckConsumesNothing) {
  platform::http::Handler chain = JWTAuth(RateLimit(db_.pool(), limiter_)(Next()));
  for (int i = 0; i < 20; ++i) {
    platform::http::Request r;
    r.remote_addr = "10.0.0.1:4000";
    r.headers.Add("Authorization", "Bearer not.a.token");
    platform::http::ResponseWriter w;
    chain(w, r);
    ASSERT_EQ(w.status(), 401);
  }
  EXPECT_EQ(limiter_.size(), 0u);
  EXPECT_EQ(served_, 0);
}

TEST_F(RateLimitMiddleware, RouteReadsTravelWithTheTierQuery) {
  const std::string read = "SELECT $1::text || ' read ahead'";
  FirstReads first = [&read](const platform::Context& ctx, std::string_view caller) {
    return platform::pg::Pool::QueueRead(ctx, read, {platform::pg::Arg(caller)});
  };
  for (RateLimitStore store : {RateLimitStore::kMemory, RateLimitStore::kPostgres}) {
    std::string seen;
    platform::http::Handler chain = RateLimit(db_.pool(), limiter_, store, first)(
        [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
          // Answered from the tier query's round trip.
          ASSERT_TRUE(r.ctx.read_ahead());
          ASSERT_TRUE(r.ctx.read_ahead()->reads.at(0).rows.has_value());
          seen = std::string(r.ctx.read_ahead()->reads[0].rows->Text(0, 0));
          w.WriteHeader(204);
        });
    platform::http::Request r;
    r.ctx = r.ctx.WithUserID(kUser);
    platform::http::ResponseWriter w;
    chain(w, r);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(seen, std::string(kUser) + " read ahead");
  }
}

// Servers sharing one database, each with its own pool and its own process limiter, over the
// PostgreSQL store; the third sends unnamed statements, as behind a transaction pooler.
class SharedRateLimit : public ::testing::Test {
 protected:
  struct Server {
    Server(const std::string& url, bool prepared)
        : pool(platform::pg::Options{.conninfo = url, .max_connections = 2, .prepared_statements = prepared}),
          handler(RateLimit(pool, limiter, RateLimitStore::kPostgres)([this](platform::http::ResponseWriter& w,
                                                                             platform::http::Request&) {
            ++served;
            w.WriteHeader(204);
          })) {}
    platform::pg::Pool pool;
    RateLimiter limiter;
    platform::http::Handler handler;
    int served = 0;
  };

  // One request to server `i` as `user` (empty: none, keyed on the address); returns the status.
  int Hit(int i, const std::string& user, std::string* body = nullptr, const platform::Context& ctx = {}) {
    platform::http::Request r;
    r.remote_addr = "10.0.0.1:4000";
    r.ctx = user.empty() ? ctx : ctx.WithUserID(user);
    platform::http::ResponseWriter w;
    servers_[i]->handler(w, r);
    if (body != nullptr) *body = w.body();
    return w.status();
  }
  // `n` requests spread over the servers in turn; returns how many went on.
  int HitMany(const std::string& user, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += Hit(i % 3, user) == 204 ? 1 : 0;
    return ok;
  }

  testing::TestDb db_;
  std::unique_ptr<Server> servers_[3] = {std::make_unique<Server>(db_.url(), true),
                                         std::make_unique<Server>(db_.url(), true),
                                         std::make_unique<Server>(db_.url(), false)};
};

TEST_F(SharedRateLimit, ServersOnOneDatabaseShareEachKeysBucket) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
          "('22222222-2222-2222-2222-222222222222', 'active', 'Premium'), "
          "('33333333-3333-3333-3333-333333333333', 'active', 'pro')");
  EXPECT_EQ(HitMany(kUser, 30), 10);
  std::string body;
  EXPECT_EQ(Hit(1, kUser, &body), 429);
  EXPECT_EQ(body, std::string(kUserQuotaExceeded) + "\n");
  // A paid bucket refills at 20/s while the test runs, so only its settings are checked.
  EXPECT_EQ(Hit(0, kOther), 204);
  EXPECT_EQ(db_.Value("SELECT rate || '/' || burst FROM rate_limit_buckets WHERE key = '" + std::string(kOther) + "'"),
            "20/100");
  EXPECT_EQ(HitMany("33333333-3333-3333-3333-333333333333", 12), 10);
  EXPECT_EQ(HitMany("", 12), 10);  // no caller: the address is the key
  EXPECT_EQ(Hit(2, "", &body), 429);
  EXPECT_EQ(body, std::string(kAddressRateExceeded) + "\n");
  EXPECT_EQ(db_.Value("SELECT count(*) FROM rate_limit_buckets"), "4");
  for (const auto& server : servers_) EXPECT_EQ(server->limiter.size(), 0u);
}

// Through the prepared update (servers 0 and 1) and the database's function (server 2) alike.
TEST_F(SharedRateLimit, ABucketFollowsTheCallersTier) {
  auto settings = [this] {
    // The rate in tokens per 8640 s: 1 for Free, 172800 for Pro.
    return db_.Value("SELECT round(rate * 8640) || '/' || burst || '/' || floor(tokens) FROM rate_limit_buckets "
                     "WHERE key = '" +
                     std::string(kUser) + "'");
  };
  for (int server : {0, 2}) {
    SCOPED_TRACE(server == 0 ? "prepared" : "unnamed statements");
    db_.Sql("DELETE FROM rate_limit_buckets; DELETE FROM subscriptions");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Hit(server, kUser), 204);
    db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES "
            "('11111111-1111-1111-1111-111111111111', 'active', 'Pro')");
    EXPECT_EQ(Hit(server, kUser), 204);
    // Upgraded: Pro's settings, the count as it was less the token just taken.
    EXPECT_EQ(settings(), "172800/100/4");
    db_.Sql("UPDATE rate_limit_buckets SET tokens = 100");
    db_.Sql("UPDATE subscriptions SET status = 'cancelled'");
    EXPECT_EQ(Hit(server, kUser), 204);
    // Cancelled: Free's settings, the full bucket capped at Free's burst.
    EXPECT_EQ(settings(), "1/10/9");
    EXPECT_EQ(HitMany(kUser, 10), 9);
  }
}

TEST_F(SharedRateLimit, FailedStatementLeavesTheDecisionToTheServersOwnFreeBucket) {
  db_.Sql("DROP TABLE rate_limit_buckets");
  int ok = 0;
  for (int i = 0; i < 11; ++i) ok += Hit(0, kUser) == 204 ? 1 : 0;
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(servers_[0]->limiter.size(), 1u);
  EXPECT_EQ(servers_[0]->served, 10);
}

TEST_F(SharedRateLimit, AnAbandonedRequestTakesNothing) {
  std::stop_source gone;
  gone.request_stop();
  Hit(0, kUser, nullptr, platform::Context(gone.get_token()));
  EXPECT_EQ(servers_[0]->served, 0);
  EXPECT_EQ(servers_[0]->limiter.size(), 0u);
  EXPECT_EQ(db_.Value("SELECT count(*) FROM rate_limit_buckets"), "0");
  EXPECT_EQ(HitMany(kUser, 11), 10);
}

}  // namespace
}  // namespace middleware
