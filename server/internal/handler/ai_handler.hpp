#pragma once
// HTTP endpoints that face the language models: readiness and reply generation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "service/ai_service.hpp"

namespace service {
class ProductProfileService;
class CustomStrategyService;
}  // namespace service

namespace handler {

// The body of POST /ai/generate.
struct GenerateRequest {
  std::string tweet_content;
  std::string strategy;  // accepted, not used
  std::string identity;
  std::string provider;
  std::string model;
  // Read only where the server learns styles: the caller's learned style joins the context.
  bool use_learned_style = false;
};

class AIHandler {
 public:
  // Where the caller's profile and active strategies come from (the account services in production).
  using ProfileSource = std::function<platform::Result<model::UserProductProfile>(const platform::Context&,
                                                                                  std::string_view userID)>;
  using StrategySource = std::function<platform::Result<std::vector<model::UserCustomStrategy>>(
      const platform::Context&, std::string_view userID)>;

  // The caller's learned style description; an error when none was learned.
  using StyleSource =
      std::function<platform::Result<std::string>(const platform::Context&, std::string_view userID)>;

  // Without a style source, `use_learned_style` is not a member of the request (an unknown key).
  AIHandler(service::AIService& svc, ProfileSource profileSvc, StrategySource strategySvc,
            StyleSource styleSvc = nullptr)
      : svc(svc),
        profileSvc(std::move(profileSvc)),
        strategySvc(std::move(strategySvc)),
        styleSvc(std::move(styleSvc)) {}

  // GET /api/v1/ai/test
  void Test(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/ai/generate
  void Generate(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::AIService& svc;
  ProfileSource profileSvc;
  StrategySource strategySvc;
  StyleSource styleSvc;
};

AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc, AIHandler::StyleSource styleSvc = nullptr);

// Bytes of the context text a generation sends: the profile part is cut at its budget; strategies
// whose lines would pass theirs are left out, the newest first.
inline constexpr std::size_t kProfileContextBudget = 64 * 1024;
inline constexpr std::size_t kStrategyContextBudget = 16 * 1024;

// The product and strategy part of the reply prompt; a failed lookup contributes nothing.
std::string BuildProductContext(const platform::Result<model::UserProductProfile>& profile,
                                const platform::Result<std::vector<model::UserCustomStrategy>>& strategies);

// `productContext` with the "IMMITATE STYLE" instruction that the reply prompt tells the model to
// follow, after a blank line. The style is quoted as one JSON string (quotes, line breaks, markup and
// backquotes escaped), so whatever it says stays data inside that one line.
std::string WithLearnedStyle(std::string_view productContext, std::string_view style);

// The model's text without surrounding white space and without one code fence around it.
std::string CleanReply(std::string_view replyString);

// The encoded list of replies: the cleaned text when it is a JSON list of objects (or nulls),
// re-encoded with keys ascending and numbers as doubles; otherwise one "Fallback" reply holding the
// raw text. Empty when the list cannot be encoded.
std::optional<std::string> RepliesJson(std::string_view replyString);

}  // namespace handler
