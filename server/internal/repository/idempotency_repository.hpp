#pragma once
// Idempotency keys of reply generation (`idempotency_keys`): per user and key, the hash of the body
// the key was first used with, and once the generation succeeded its answer. A key is claimed by the
// server that generates for it; a claim is a row in state 'running' whose created_at identifies it,
// so that only its holder stores or releases it, also after another server took an abandoned one over.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

// How long a key holds: a key older than this is gone for good, and reusable with any body.
inline constexpr std::chrono::hours kIdempotencyKeyLifetime{24};

// What claiming a key found.
struct KeyClaim {
  enum class State {
    kClaimed,    // the caller holds the key now and generates
    kRunning,    // another request holds it and is still generating
    kDone,       // answered before: `answer` is the stored answer
    kOtherBody,  // the key was used with another body
  };
  State state = State::kClaimed;
  std::string answer;  // kDone
  std::string token;   // kClaimed: identifies the claim to Complete and Release
};

class IdempotencyRepository {
 public:
  explicit IdempotencyRepository(platform::pg::Pool& db) : db(db) {}

  // Claims `key` for the user's request whose body hashes to `body_hash`, atomically across servers:
  // a new key, an expired one, or a claim on the same body held longer than `abandoned_after` (its
  // server is taken to have died) becomes the caller's; otherwise reports what the key holds.
  platform::Result<KeyClaim> Claim(const platform::Context& ctx, const platform::Uuid& userID,
                                   std::string_view key, std::string_view body_hash,
                                   std::chrono::milliseconds abandoned_after);
  // Stores the answer of the claim `token`; false when the claim is no longer the caller's.
  platform::Result<bool> Complete(const platform::Context& ctx, const platform::Uuid& userID,
                                  std::string_view key, std::string_view token, std::string_view answer);
  // Lets go of the claim `token` without an answer, so that the key can be used again; false when
  // the claim is no longer the caller's.
  platform::Result<bool> Release(const platform::Context& ctx, const platform::Uuid& userID,
                                 std::string_view key, std::string_view token);
  // Deletes up to `limit` keys past their lifetime, oldest first; returns how many went.
  platform::Result<std::int64_t> PurgeExpired(const platform::Context& ctx, int limit);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
