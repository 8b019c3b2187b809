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
};

class AIHandler {
 public:
  // Where the caller's profile and active strategies come from (the account services in production).
  using ProfileSource = std::function<platform::Result<model::UserProductProfile>(const platform::Context&,
                                                                                  std::string_view userID)>;
  using StrategySource = std::function<platform::Result<std::vector<model::UserCustomStrategy>>(
      const platform::Context&, std::string_view userID)>;

  AIHandler(service::AIService& svc, ProfileSource profileSvc, StrategySource strategySvc)
      : svc(svc), profileSvc(std::move(profileSvc)), strategySvc(std::move(strategySvc)) {}

  // GET /api/v1/ai/test
  void Test(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/ai/generate
  void Generate(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::AIService& svc;
  ProfileSource profileSvc;
  StrategySource strategySvc;
};

AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc);

// The product and strategy part of the reply prompt; a failed lookup contributes nothing.
std::string BuildProductContext(const platform::Result<model::UserProductProfile>& profile,
                                const platform::Result<std::vector<model::UserCustomStrategy>>& strategies);

// The model's text without surrounding white space and without one code fence around it.
std::string CleanReply(std::string_view replyString);

// The encoded list of replies: the cleaned text when it is a JSON list of objects (or nulls),
// re-encoded with keys ascending and numbers as doubles; otherwise one "Fallback" reply holding the
// raw text. Empty when the list cannot be encoded.
std::optional<std::string> RepliesJson(std::string_view replyString);

}  // namespace handler
