#pragma once
// Idempotent reply generation: a request that carries an idempotency key claims it for its caller
// before generating, and stores the answer's data under it once the generation succeeded, so that
// the same request again (a client retrying after a dropped connection) is answered from the store
// instead of the model. The keys live in the database and so hold across replicas. When they
// cannot be read or written, generation goes ahead without them, and a line is logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "repository/idempotency_repository.hpp"

namespace service {

// Longest a key may be: its characters are visible ASCII (0x21 to 0x7E).
inline constexpr std::size_t kMaxIdempotencyKey = 200;
// A claim held this long without an answer belongs to a server that died: it is taken over. Longer
// than the longest generation (every provider's attempt of the fallback chain, and the answer's
// write).
inline constexpr std::chrono::minutes kAbandonedClaimAfter{5};
// Expired keys deleted, at most, each time an answer is stored.
inline constexpr int kExpiredKeysPurgedPerAnswer = 100;

class IdempotencyService {
 public:
  explicit IdempotencyService(repository::IdempotencyRepository& repo) : repo_(repo) {}

  // The refusal of a key that is not 1 to 200 visible ASCII characters; nullopt for a valid one.
  static std::optional<std::string> KeyProblem(std::string_view key);

  // A request's hold on its key while it generates: its answer is stored with Store; without one,
  // the hold is released when it ends (a failed generation), so that the client may try again.
  class Claim {
   public:
    Claim(repository::IdempotencyRepository& repo, platform::Uuid user, std::string key, std::string token)
        : repo_(&repo), user_(user), key_(std::move(key)), token_(std::move(token)) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    // Stores the success answer's data; later replays send it. Once only.
    void Store(std::string_view data);

   private:
    repository::IdempotencyRepository* repo_;  // null once stored or moved from
    platform::Uuid user_;
    std::string key_;
    std::string token_;
  };

  enum class Outcome {
    kGenerate,   // generate; `claim` holds the key (none when the keys could not be read)
    kReplay,     // answer with `answer`, the data the first request's success answer carried
    kRunning,    // the first request with this key is still generating
    kOtherBody,  // the key was used with another body
  };
  struct Begun {
    Outcome outcome = Outcome::kGenerate;
    std::string answer;
    std::optional<Claim> claim;
  };

  // Claims `key` for the user's request with this raw body (its bytes are compared, by hash).
  Begun Begin(const platform::Context& ctx, std::string_view userID, std::string_view key,
              std::string_view body);

 private:
  repository::IdempotencyRepository& repo_;
};

}  // namespace service
