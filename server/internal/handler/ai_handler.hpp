#pragma once
// HTTP endpoints that face the language models: readiness and reply generation.

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/types.hpp"
#include "service/ai_service.hpp"
#include "service/reply_prompt.hpp"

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
  // Where the caller's profile, active strategies and learned style come from.
  using ProfileSource = service::ReplyContextSources::Profile;
  using StrategySource = service::ReplyContextSources::Strategies;
  using StyleSource = service::ReplyContextSources::Style;

  // Without a style source, `use_learned_style` is not a member of the request (an unknown key).
  AIHandler(service::AIService& svc, ProfileSource profileSvc, StrategySource strategySvc,
            StyleSource styleSvc = nullptr)
      : svc(svc), sources_{std::move(profileSvc), std::move(strategySvc), std::move(styleSvc)} {}

  // GET /api/v1/ai/test
  void Test(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/ai/generate
  void Generate(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // POST /api/v1/ai/generate answered as server-sent events (Accept: text/event-stream).
  void GenerateStreamed(platform::http::ResponseWriter& w, platform::http::Request& r, const GenerateRequest& req,
                        std::string_view productContext);

  service::AIService& svc;
  service::ReplyContextSources sources_;
};

AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc, AIHandler::StyleSource styleSvc = nullptr);

}  // namespace handler
