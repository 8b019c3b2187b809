#include "handler/ai_handler.hpp"

#include <optional>
#include <string_view>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "service/custom_strategy_service.hpp"
#include "service/product_profile_service.hpp"

namespace handler {

void AIHandler::Test(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto status = svc.TestConnection(r.ctx);
  if (!status.ok()) {
    SendError(w, 500, 5000, status.error().message());
    return;
  }
  platform::json::Writer out;
  out.BeginObject().Key("status").String(status.value()).EndObject();
  SendSuccess(w, out.Take());
}

void AIHandler::Generate(platform::http::ResponseWriter& w, platform::http::Request& r) {
  GenerateRequest req;
  auto decoder = platform::json::ObjectDecoder::Parse(r.body);
  if (!decoder.ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  decoder->String("tweet_content", req.tweet_content)
      .String("strategy", req.strategy)
      .String("identity", req.identity)
      .String("provider", req.provider)
      .String("model", req.model);
  if (sources_.style) {
    decoder->Bool("use_learned_style", req.use_learned_style);
  }
  if (!decoder->status().ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(w, limits::CheckBody({{"tweet_content", req.tweet_content},
                                            {"strategy", req.strategy},
                                            {"identity", req.identity},
                                            {"provider", req.provider},
                                            {"model", req.model}}))) {
    return;
  }
  if (req.tweet_content.empty()) {
    SendError(w, 400, 4002, "Tweet content is required");
    return;
  }
  // Mounted behind the token check, which always names the caller; answer as the account
  // endpoints do should that ever not hold.
  if (!r.ctx.has_user_id() || r.ctx.user_id().empty()) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  const std::string& userID = r.ctx.user_id();

  std::string productContext = service::ReplyContextFor(sources_, r.ctx, userID, req.use_learned_style);
  auto replyString =
      svc.GenerateReply(r.ctx, req.tweet_content, productContext, req.identity, req.provider, req.model);
  if (!replyString.ok()) {
    SendError(w, 502, 5002, "Failed to generate AI reply: " + replyString.error().message());
    return;
  }
  auto replies = service::ParseReplies(replyString.value());
  if (!replies) {
    SendSuccess(w, std::nullopt);
    return;
  }
  std::string data;
  data.reserve(replies->size() + 16);
  data += "{\"replies\":";
  data += *replies;
  data += "}";
  SendSuccess(w, data);
}

AIHandler NewAIHandler(service::AIService& svc, service::ProductProfileService& profileSvc,
                       service::CustomStrategyService& strategySvc, AIHandler::StyleSource styleSvc) {
  return AIHandler(
      svc,
      [&profileSvc](const platform::Context& ctx, std::string_view userID) {
        return profileSvc.GetProfile(ctx, userID);
      },
      [&strategySvc](const platform::Context& ctx, std::string_view userID) {
        return strategySvc.ListStrategies(ctx, userID);
      },
      std::move(styleSvc));
}

}  // namespace handler
