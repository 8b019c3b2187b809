/*
 * Checks the life of an idempotency key against a real database: claimed, answered or released,
 * taken over when abandoned, expired and purged. Time is not waited for but simulated, by moving
 * created_at back in the table, which works because the statements judge age by that column alone.
 * The last test races threads for the same key over a pool of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/idempotency_repository.hpp"
#include "support/racing_rounds.hpp"
#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Uuid;
using State = KeyClaim::State;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "5d1c3b2a-8e7f-4a6b-9c0d-1e2f3a4b5c6d";
// Differs from kUser in the last digit only.
constexpr std::string_view kOther = "5d1c3b2a-8e7f-4a6b-9c0d-1e2f3a4b5c6e";
constexpr std::string_view kBody = "hash-of-body";
// Lies between the ages of 4 and 6 minutes that the takeover test gives a claim.
constexpr std::chrono::milliseconds kAbandoned = 5min;

class IdempotencyRepositoryTest : public ::testing::Test {
 protected:
  // On an error this returns a default KeyClaim, whose state is kClaimed; the EXPECT is what makes
  // the test fail then.
  KeyClaim Claim(std::string_view key, std::string_view body = kBody, std::string_view user = kUser) {
    auto claim = repo_.Claim(Context::Background(), *Uuid::Parse(user), key, body, kAbandoned);
    EXPECT_TRUE(claim.ok()) << claim.error().message();
    return claim.ok() ? claim.value() : KeyClaim{};
  }

  // False covers both a lost claim and a database error, but only the error fails the test by
  // itself.
  bool Complete(std::string_view key, std::string_view token, std::string_view answer) {
    auto done = repo_.Complete(Context::Background(), *Uuid::Parse(kUser), key, token, answer);
    EXPECT_TRUE(done.ok()) << done.error().message();
    return done.ok() && done.value();
  }

  bool Release(std::string_view key, std::string_view token) {
    auto done = repo_.Release(Context::Background(), *Uuid::Parse(kUser), key, token);
    EXPECT_TRUE(done.ok()) << done.error().message();
    return done.ok() && done.value();
  }

  // Moves the key's claim (or answer) back in time by `interval` (SQL interval text).
  void Age(std::string_view key, std::string_view interval) {
    db_.Sql(
        fmt::format("UPDATE idempotency_keys SET created_at = created_at - interval '{}' WHERE key = '{}'",
                    interval, key));
  }

  testing::TestDb db_;
  // Declared after db_ because it keeps a reference to the pool that db_ provides.
  IdempotencyRepository repo_{db_.pool()};
};

TEST_F(IdempotencyRepositoryTest, TheFirstClaimHoldsTheKeyUntilItsAnswerReplays) {
  KeyClaim first = Claim("k1");
  ASSERT_EQ(first.state, State::kClaimed);
  EXPECT_FALSE(first.token.empty());
  EXPECT_EQ(Claim("k1").state, State::kRunning);
  // Keys are the user's own.
  EXPECT_EQ(Claim("k1", "another body", kOther).state, State::kClaimed);

  ASSERT_TRUE(Complete("k1", first.token, R"({"replies":[]})"));
  // Asked twice, since replaying an answer must not use it up.
  for (int i = 0; i < 2; ++i) {
    KeyClaim again = Claim("k1");
    EXPECT_EQ(again.state, State::kDone);
    EXPECT_EQ(again.answer, R"({"replies":[]})");
  }
  EXPECT_FALSE(Complete("k1", first.token, "twice")) << "an answered key is not claimed any more";
  EXPECT_FALSE(Release("k1", first.token));
  EXPECT_EQ(Claim("k1").answer, R"({"replies":[]})");
}

TEST_F(IdempotencyRepositoryTest, AnotherBodyConflictsWhileRunningAndOnceAnswered) {
  KeyClaim first = Claim("k1");
  ASSERT_EQ(first.state, State::kClaimed);
  // The other body is reported ahead of the state, here for a running key and below for an
  // answered one.
  EXPECT_EQ(Claim("k1", "another body").state, State::kOtherBody);
  ASSERT_TRUE(Complete("k1", first.token, "answer"));
  EXPECT_EQ(Claim("k1", "another body").state, State::kOtherBody);
}

TEST_F(IdempotencyRepositoryTest, AReleasedKeyIsFreeForAnyBody) {
  KeyClaim first = Claim("k1");
  ASSERT_EQ(first.state, State::kClaimed);
  // A valid timestamp that is not the row's created_at, so the statement runs and matches nothing.
  EXPECT_FALSE(Release("k1", "2000-01-01 00:00:00+00")) << "another claim's token";
  ASSERT_TRUE(Release("k1", first.token));
  EXPECT_EQ(db_.Value("SELECT count(*) FROM idempotency_keys"), "0");
  KeyClaim second = Claim("k1", "another body");
  ASSERT_EQ(second.state, State::kClaimed);
  // The roles are swapped now: the released key belongs to "another body", and the first body is
  // the stranger.
  EXPECT_EQ(Claim("k1").state, State::kOtherBody);
}

TEST_F(IdempotencyRepositoryTest, AnAbandonedClaimIsTakenOverAndItsFormerHolderLocksOut) {
  KeyClaim first = Claim("k1");
  ASSERT_EQ(first.state, State::kClaimed);
  Age("k1", "4 minutes");
  EXPECT_EQ(Claim("k1").state, State::kRunning) << "younger than the limit";
  // Ages add up: 4 + 2 minutes puts the claim at 6, past the limit of 5.
  Age("k1", "2 minutes");
  // Has to precede the takeover below, which renews created_at and would hide whether another body
  // can take an abandoned claim.
  EXPECT_EQ(Claim("k1", "another body").state, State::kOtherBody) << "only the same request takes over";
  KeyClaim second = Claim("k1");
  ASSERT_EQ(second.state, State::kClaimed);
  // A takeover sets created_at to now, and that gives the new claim a token of its own.
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(Claim("k1").state, State::kRunning);

  EXPECT_FALSE(Complete("k1", first.token, "late")) << "the former holder stores nothing";
  EXPECT_FALSE(Release("k1", first.token)) << "nor frees the new claim";
  ASSERT_TRUE(Complete("k1", second.token, "answer"));
  EXPECT_EQ(Claim("k1").answer, "answer");
}

TEST_F(IdempotencyRepositoryTest, AnAnsweredKeyHoldsForADayAndIsThenReusableAndPurged) {
  for (std::string key : {"old1", "old2", "old3", "young"}) {
    KeyClaim claim = Claim(key);
    ASSERT_EQ(claim.state, State::kClaimed) << key;
    ASSERT_TRUE(Complete(key, claim.token, "answer of " + key));
  }
  // Left without an answer, to show that the purge also removes expired claims that never
  // finished.
  KeyClaim running = Claim("old-running");
  ASSERT_EQ(running.state, State::kClaimed);
  for (std::string key : {"old1", "old2", "old3", "old-running"}) Age(key, "25 hours");
  Age("young", "23 hours");
  // At 23 hours the key still replays its answer and still refuses another body.
  EXPECT_EQ(Claim("young").answer, "answer of young");
  EXPECT_EQ(Claim("young", "another body").state, State::kOtherBody);

  // Reusable with any body once expired, even before a purge got to it.
  KeyClaim reused = Claim("old1", "another body");
  ASSERT_EQ(reused.state, State::kClaimed);
  EXPECT_TRUE(reused.answer.empty());

  // Reusing old1 made it young again, so three expired rows remain: old2, old3 and old-running. A
  // limit of 2 removes two, and the next call finds the last one.
  auto purged = repo_.PurgeExpired(Context::Background(), 2);
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(purged.value(), 2);
  purged = repo_.PurgeExpired(Context::Background(), 100);
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(purged.value(), 1);
  EXPECT_EQ(db_.Value("SELECT string_agg(key, ',' ORDER BY key) FROM idempotency_keys"), "old1,young");
}

// Servers racing for one key: exactly one claims it, every other sees it running.
TEST_F(IdempotencyRepositoryTest, ConcurrentClaimsOfOneKeyHaveOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // One connection per thread, so that the claims can meet in the database instead of queuing for
  // the pool.
  platform::pg::Pool pool(platform::pg::Options{.conninfo = db_.url(), .max_connections = kThreads});
  IdempotencyRepository repo(pool);
  // Each thread writes only its own slot, here and in failures, so no lock is needed.
  std::vector<std::vector<State>> seen(kRounds, std::vector<State>(kThreads));
  std::vector<int> failures(kThreads);
  testsupport::RaceRounds(kThreads, kRounds, [&](int round, int th) {
    auto claim =
        repo.Claim(Context::Background(), *Uuid::Parse(kUser), "race-" + std::to_string(round), kBody, kAbandoned);
    if (!claim.ok()) {
      ++failures[th];
      return;
    }
    seen[round][th] = claim->state;
  });
  // Checked as well as the states because a failed claim leaves its slot at the zero value, which
  // is kClaimed.
  EXPECT_EQ(failures, std::vector<int>(kThreads));
  for (int round = 0; round < kRounds; ++round) {
    int claimed = 0;
    for (State s : seen[round]) {
      claimed += s == State::kClaimed;
      // Nobody completes a claim here and the rounds are far shorter than kAbandoned, so the
      // losers can only see it running.
      EXPECT_TRUE(s == State::kClaimed || s == State::kRunning) << round;
    }
    EXPECT_EQ(claimed, 1) << round;
  }
}

}  // namespace
}  // namespace repository
