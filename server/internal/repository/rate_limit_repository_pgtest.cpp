#include "repository/rate_limit_repository.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_db.hpp"

namespace repository {
namespace {

constexpr std::string_view kPaidTiers[] = {"Pro", "Premium"};
constexpr std::string_view kUser = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kAddress = "10.0.0.1:4000";

// The same answers whether the pool prepares statements (true) or sends them unnamed, as behind a
// transaction pooler (false).
class RateLimitRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  RateLimitRepositoryTest()
      : pool_(platform::pg::Options{
            .conninfo = db_.url(), .max_connections = 1, .prepared_statements = GetParam()}),
        // The paid rate is slow enough (one token in 86.4 s) that no test sees a refill while it runs.
        repo_(pool_, kPaidTiers, {100.0 / 8640, 100}, {1.0 / 8640, 10}) {}

  // How many of `n` calls took a token.
  int Take(std::string_view key, std::string_view user, int n) {
    int taken = 0;
    for (int i = 0; i < n; ++i) {
      auto took = repo_.TakeToken(platform::Context::Background(), key, user);
      EXPECT_TRUE(took.ok()) << took.error().message();
      taken += took.ok() && took.value() ? 1 : 0;
    }
    return taken;
  }

  // "<tokens per 8640 s>/<burst>/<whole tokens left>/<last request allowed>"
  std::string Bucket(std::string_view key) {
    return db_.Value(
        "SELECT round(rate * 8640) || '/' || burst || '/' || floor(tokens) || '/' || allowed "
        "FROM rate_limit_buckets WHERE key = '" +
        std::string(key) + "'");
  }

  testing::TestDb db_;
  platform::pg::Pool pool_;
  RateLimitRepository repo_;
};

TEST_P(RateLimitRepositoryTest, ANewBucketStartsFullAndRefusesOnceEmpty) {
  EXPECT_EQ(Take(kAddress, "", 1), 1);
  EXPECT_EQ(Bucket(kAddress), "1/10/9/true");
  EXPECT_EQ(Take(kAddress, "", 10), 9);
  EXPECT_EQ(Bucket(kAddress), "1/10/0/false");

  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) +
          "', 'active', 'Premium')");
  EXPECT_EQ(Take(kUser, kUser, 101), 100);
  EXPECT_EQ(Bucket(kUser).substr(0, 7), "100/100");
  EXPECT_EQ(db_.Value("SELECT count(*) FROM rate_limit_buckets"), "2");
}

TEST_P(RateLimitRepositoryTest, ARefusalTakesNothingAndADaysTenthRefillsOneToken) {
  EXPECT_EQ(Take(kUser, kUser, 11), 10);
  // 8640 s at Free's rate: exactly one token, however many refusals came between.
  db_.Sql("UPDATE rate_limit_buckets SET updated_at = updated_at - interval '8640.5 seconds'");
  EXPECT_EQ(Take(kUser, kUser, 3), 1);
  EXPECT_EQ(Bucket(kUser), "1/10/0/false");
}

TEST_P(RateLimitRepositoryTest, ABucketTakesTheSettingsOfItsCallersTierAtEveryCall) {
  EXPECT_EQ(Take(kUser, kUser, 5), 5);
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) +
          "', 'active', 'Pro')");
  // Pro's settings; the count as it was, less the token taken.
  EXPECT_EQ(Take(kUser, kUser, 1), 1);
  EXPECT_EQ(Bucket(kUser), "100/100/4/true");
  db_.Sql("UPDATE rate_limit_buckets SET tokens = 100");
  db_.Sql("UPDATE subscriptions SET tier = 'pro'");  // not a paid tier: Free's settings
  EXPECT_EQ(Take(kUser, kUser, 1), 1);
  EXPECT_EQ(Bucket(kUser), "1/10/9/true");
}

TEST_P(RateLimitRepositoryTest, AMissingTableIsAnError) {
  db_.Sql("DROP TABLE rate_limit_buckets");
  auto took = repo_.TakeToken(platform::Context::Background(), kUser, kUser);
  EXPECT_FALSE(took.ok());
}

INSTANTIATE_TEST_SUITE_P(PoolModes, RateLimitRepositoryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Prepared" : "Unnamed";
                         });

}  // namespace
}  // namespace repository
