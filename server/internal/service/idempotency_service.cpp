/*
 * Claims an idempotency key for a request and settles that claim once the request is over. Begin
 * parses the user id, hashes the body and asks the repository for the key; the state it gets back
 * tells the caller to generate, to replay a stored answer or to turn the request down. A key won
 * this way comes with a Claim, which ends either in Store, writing the answer, or in its
 * destructor, releasing the key. Repository failures are logged here rather than returned.
 */
#include "service/idempotency_service.hpp"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "platform/log.hpp"

namespace service {
namespace {

// Bound of storing or releasing a claim; it runs outside the request's context, so that a client that
// left still frees its key.
constexpr std::chrono::seconds kSettleTimeout{5};

// SHA-256 of the bytes, in lower-case hex.
std::optional<std::string> Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// The five seconds start at this call. Store spends one such context on both the write and the
// purge, while a release in the destructor gets a fresh one.
platform::Context SettleContext() {
  return platform::Context::Background().WithTimeout(kSettleTimeout);
}

}  // namespace

std::optional<std::string> IdempotencyService::KeyProblem(std::string_view key) {
  if (key.empty()) return "Idempotency-Key must not be empty";
  if (key.size() > kMaxIdempotencyKey) {
    return "Idempotency-Key must be at most " + std::to_string(kMaxIdempotencyKey) + " characters";
  }
  for (char c : key) {
    // Where char is signed, a byte from 0x80 up is negative and fails the first comparison; where
    // it is unsigned, it fails the second. UTF-8 letters are refused either way.
    if (c < 0x21 || c > 0x7e) return "Idempotency-Key must be visible ASCII characters only (no spaces)";
  }
  return std::nullopt;
}

// Takes the repository pointer out of the source, so that only one of the two destructors releases
// the key.
IdempotencyService::Claim::Claim(Claim&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      user_(other.user_),
      key_(std::move(other.key_)),
      token_(std::move(other.token_)) {}

IdempotencyService::Claim::~Claim() {
  if (repo_ == nullptr) return;
  if (auto released = repo_->Release(SettleContext(), user_, key_, token_); !released.ok()) {
    platform::log::Printf("Failed to release idempotency key {} of user {}: {}", key_, user_.String(),
                          released.error().message());
  }
}

void IdempotencyService::Claim::Store(std::string_view data) {
  // Cleared before the write: a second Store returns at once, and the destructor has nothing left
  // to release.
  repository::IdempotencyRepository* repo = std::exchange(repo_, nullptr);
  if (repo == nullptr) return;
  platform::Context ctx = SettleContext();
  auto stored = repo->Complete(ctx, user_, key_, token_, data);
  if (!stored.ok()) {
    platform::log::Printf("Failed to store the answer of idempotency key {} of user {}: {}", key_,
                          user_.String(), stored.error().message());
    // Released instead, so that a retry generates rather than waits for the claim to be abandoned.
    repo_ = repo;
    return;
  }
  if (!stored.value()) {
    platform::log::Printf("Idempotency key {} of user {} was taken over before its answer was stored", key_,
                          user_.String());
  }
  if (auto purged = repo->PurgeExpired(ctx, kExpiredKeysPurgedPerAnswer); !purged.ok()) {
    platform::log::Printf("Failed to purge expired idempotency keys: {}", purged.error().message());
  }
}

IdempotencyService::Begun IdempotencyService::Begin(const platform::Context& ctx, std::string_view userID,
                                                    std::string_view key, std::string_view body) {
  // Starts as kGenerate without a claim, which is what the early returns below hand back.
  Begun begun;
  auto user = platform::Uuid::Parse(userID);
  auto hash = Sha256Hex(body);
  if (!user || !hash) {
    platform::log::Printf("Generating without idempotency key {} of user {}: {}", key, userID,
                          !user ? "the user id is no UUID" : "the body could not be hashed");
    return begun;
  }
  auto claim = repo_.Claim(ctx, *user, key, *hash, kAbandonedClaimAfter);
  if (!claim.ok()) {
    platform::log::Printf("Generating without idempotency key {} of user {}: {}", key, userID,
                          claim.error().message());
    return begun;
  }
  switch (claim->state) {
    case repository::KeyClaim::State::kClaimed:
      // The outcome stays kGenerate; the token is what Store and the destructor later present to
      // the repository with the key.
      begun.claim.emplace(repo_, *user, std::string(key), std::move(claim->token));
      break;
    case repository::KeyClaim::State::kDone:
      begun.outcome = Outcome::kReplay;
      begun.answer = std::move(claim->answer);
      break;
    case repository::KeyClaim::State::kRunning:
      begun.outcome = Outcome::kRunning;
      break;
    case repository::KeyClaim::State::kOtherBody:
      begun.outcome = Outcome::kOtherBody;
      break;
  }
  return begun;
}

}  // namespace service
