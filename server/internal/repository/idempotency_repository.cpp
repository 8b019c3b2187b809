/*
 * Lets servers agree, through one row per user and key, on who generates an answer and what is
 * replayed later. Claim inserts or takes over the row in a single statement and hands out its
 * created_at as the token. Complete and Release bring that token back and match the row only while
 * it is still running under it, so a holder that lost its claim changes nothing. PurgeExpired goes
 * by age alone, whatever the state.
 */
#include "repository/idempotency_repository.hpp"

namespace repository {
namespace {

namespace pg = platform::pg;

// The statements spell the lifetime out as "interval '24 hours'".
static_assert(kIdempotencyKeyLifetime == std::chrono::hours{24});

// $1 user, $2 key, $3 body hash, $4 milliseconds after which a running claim is abandoned. Returns
// the claim's token when the row is the caller's now; no row when another holds it.
constexpr std::string_view kClaim =
    "INSERT INTO idempotency_keys AS t (user_id, key, body_hash) VALUES ($1, $2, $3) "
    "ON CONFLICT (user_id, key) DO UPDATE SET "
    "body_hash = EXCLUDED.body_hash, state = 'running', answer = NULL, created_at = now() "
    "WHERE t.created_at <= now() - interval '24 hours' "
    "OR (t.state = 'running' AND t.body_hash = EXCLUDED.body_hash "
    "AND t.created_at <= now() - $4::bigint * interval '1 millisecond') "
    "RETURNING created_at::text";

// The database compares the hashes, so column 0 says whether the body is the same. The answer is
// NULL while the claim runs.
constexpr std::string_view kRead =
    "SELECT body_hash = $3, state, answer FROM idempotency_keys WHERE user_id = $1 AND key = $2";

// created_at stays as it was, so the 24 hours count from the claim and not from the answer. A
// second completion finds the state 'done' and updates nothing.
constexpr std::string_view kComplete =
    "UPDATE idempotency_keys SET state = 'done', answer = $4 "
    "WHERE user_id = $1 AND key = $2 AND state = 'running' AND created_at = $3::timestamptz";

// An answered row does not match, so a release cannot drop a stored answer.
constexpr std::string_view kRelease =
    "DELETE FROM idempotency_keys "
    "WHERE user_id = $1 AND key = $2 AND state = 'running' AND created_at = $3::timestamptz";

// Rows a concurrent claim holds are left for the next purge; the outer test sees a row a claim
// renewed meanwhile.
constexpr std::string_view kPurge =
    "DELETE FROM idempotency_keys WHERE created_at <= now() - interval '24 hours' AND (user_id, key) IN ("
    "SELECT user_id, key FROM idempotency_keys WHERE created_at <= now() - interval '24 hours' "
    "ORDER BY created_at LIMIT $1 FOR UPDATE SKIP LOCKED)";

// A claim released between the insert and the read leaves the key free: claiming again takes it.
constexpr int kClaimRounds = 3;

}  // namespace

platform::Result<KeyClaim> IdempotencyRepository::Claim(const platform::Context& ctx,
                                                        const platform::Uuid& userID, std::string_view key,
                                                        std::string_view body_hash,
                                                        std::chrono::milliseconds abandoned_after) {
  for (int round = 0; round < kClaimRounds; ++round) {
    auto claimed = db.Exec(ctx, kClaim,
                           {pg::Arg(userID), pg::Arg(key), pg::Arg(body_hash),
                            pg::Arg(static_cast<std::int64_t>(abandoned_after.count()))});
    if (!claimed.ok()) return claimed.error();
    if (!claimed->empty()) {
      // The text form keeps the microseconds of created_at, so the cast back to timestamptz
      // compares equal.
      return KeyClaim{.state = KeyClaim::State::kClaimed, .token = std::string(claimed->Text(0, 0))};
    }
    auto held = db.Exec(ctx, kRead, {pg::Arg(userID), pg::Arg(key), pg::Arg(body_hash)});
    if (!held.ok()) return held.error();
    // The claim met a row that is gone by this separate read, so the next round tries to insert
    // again.
    if (held->empty()) continue;
    // Must come before the state tests: otherwise a request with another body would be given the
    // stored answer of the first.
    if (!held->Bool(0, 0)) return KeyClaim{.state = KeyClaim::State::kOtherBody};
    if (held->Text(0, 1) == "running") return KeyClaim{.state = KeyClaim::State::kRunning};
    return KeyClaim{.state = KeyClaim::State::kDone, .answer = std::string(held->Text(0, 2))};
  }
  // Reached only when every round was refused the claim and then found no row.
  return platform::Error("idempotency key changed hands " + std::to_string(kClaimRounds) +
                         " times while claimed");
}

platform::Result<bool> IdempotencyRepository::Complete(const platform::Context& ctx,
                                                       const platform::Uuid& userID, std::string_view key,
                                                       std::string_view token, std::string_view answer) {
  auto done = db.Exec(ctx, kComplete, {pg::Arg(userID), pg::Arg(key), pg::Arg(token), pg::Arg(answer)});
  if (!done.ok()) return done.error();
  // User and key are unique together, so this is 1 or 0; 0 means the claim was taken over,
  // finished, released or purged.
  return done->affected() == 1;
}

platform::Result<bool> IdempotencyRepository::Release(const platform::Context& ctx,
                                                      const platform::Uuid& userID, std::string_view key,
                                                      std::string_view token) {
  auto done = db.Exec(ctx, kRelease, {pg::Arg(userID), pg::Arg(key), pg::Arg(token)});
  if (!done.ok()) return done.error();
  return done->affected() == 1;
}

platform::Result<std::int64_t> IdempotencyRepository::PurgeExpired(const platform::Context& ctx, int limit) {
  auto done = db.Exec(ctx, kPurge, {pg::Arg(limit)});
  if (!done.ok()) return done.error();
  return done->affected();
}

}  // namespace repository
