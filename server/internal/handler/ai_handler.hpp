#pragma once
// HTTP endpoints that face the language models: readiness and reply generation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/types.hpp"
#include "service/ai_service.hpp"
#include "service/idempotency_service.hpp"
#include "service/reply_prompt.hpp"

namespace service {
class ProductProfileService;
class CustomStrategyService;
class GenerationBudget;
class UserService;
}  // namespace service

namespace repository {
class UsageRepository;
}  // namespace repository

namespace handler {

// The body of POST /ai/generate.
struct GenerateRequest {
  std::string tweet_content;
  std::string strategy;  // accepted, not used
  std::string identity;
  std::string provider;
  std::string model;
  // The language every candidate is written in; empty: the caller's language preference decides.
  std::string language;
  // Read only where the server learns styles: the caller's learned style joins the context.
  bool use_learned_style = false;
};

class AIHandler {
 public:
  // Where the caller's profile, active strategies and learned style come from.
  using ProfileSource = service::ReplyContextSources::Profile;
  using StrategySource = service::ReplyContextSources::Strategies;
  using StyleSource = service::ReplyContextSources::Style;
  using LanguageSource = service::ReplyContextSources::Language;
  // Where each provider call's counts go, under the caller's id.
  using UsageSink = std::function<platform::Status(const platform::Context&, std::string_view userID,
                                                   const service::GenerationAttempt&)>;

  // Without a style source, `use_learned_style` is not a member of the request (an unknown key).
  // Without a language source, only a request's `language` asks for one.
  AIHandler(service::AIService& svc, ProfileSource profileSvc, StrategySource strategySvc,
            StyleSource styleSvc = nullptr, LanguageSource languageSvc = nullptr, UsageSink usage = nullptr)
      : svc(svc),
        sources_{std::move(profileSvc), std::move(strategySvc), std::move(styleSvc), std::move(languageSvc)},
        usage_(std::move(usage)) {}

  // Generation refuses callers who used up their daily token budget; `budget` outlives the handler.
  void LimitDailyTokens(const service::GenerationBudget& budget) { budget_ = &budget; }

  // GET /api/v1/ai/test
  void Test(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/ai/generate
  void Generate(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Generations that carry an Idempotency-Key are answered once per key and body; without this, the
  // header is ignored.
  void UseIdempotencyKeys(service::IdempotencyService& keys) { keys_ = &keys; }

 private:
  // POST /api/v1/ai/generate answered as server-sent events (Accept: text/event-stream).
  // `key_claim`, when not null, takes the answer's data.
  void GenerateStreamed(platform::http::ResponseWriter& w, platform::http::Request& r, const GenerateRequest& req,
                        std::string_view productContext,
                        service::IdempotencyService::Claim* key_claim = nullptr);
  // Claims the request's Idempotency-Key: true to generate (with `claim` holding the key unless the
  // keys could not be read); false once the request is answered (a refused key, a replay, a conflict).
  bool BeginKeyed(platform::http::ResponseWriter& w, platform::http::Request& r, std::string_view userID,
                  std::optional<service::IdempotencyService::Claim>& claim);
  // Answers 429 when the caller has used up the day's token budget.
  bool RefusedByBudget(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
  // Hands one provider call's counts to the usage sink; a failed write is logged, never answered.
  void RecordUsage(std::string_view userID, const service::GenerationAttempt& attempt) const;

  service::AIService& svc;
  service::ReplyContextSources sources_;
  UsageSink usage_;
  const service::GenerationBudget* budget_ = nullptr;
  service::IdempotencyService* keys_ = nullptr;
};

// The caller's language preference comes from `userSvc`; token counts go to `usageRepo`.
AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc, service::UserService& userSvc,
                       repository::UsageRepository& usageRepo, AIHandler::StyleSource styleSvc = nullptr);

}  // namespace handler
