/*
 * Answers the list, create and delete requests for the caller's custom strategies by handing them
 * to the service with the user id from the request context. Create alone parses that id, since the
 * record needs a Uuid; list and delete pass the text on. Create then decodes the body, checks its
 * texts and sets the owner before it calls the service, so a refused body is not stored.
 */
#include "handler/custom_strategy_handler.hpp"

#include <string>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {
namespace {

// The texts of a strategy a client may send; the varchar columns keep their own limits.
std::optional<std::string> RefusedText(const model::UserCustomStrategy& s) {
  using limits::kColumnLimit;
  using limits::kLongText;
  // CheckBody stops at the first refused field, so this order decides which name the client sees
  // when several are bad.
  return limits::CheckBody({{"strategy_key", s.strategy_key, kColumnLimit},
                            {"label", s.label, kColumnLimit},
                            {"icon", s.icon, kColumnLimit},
                            {"description", s.description, kLongText},
                            {"prompt_template", s.prompt_template, kLongText},
                            {"few_shot_examples", s.few_shot_examples, kLongText}});
}

}  // namespace

void CustomStrategyHandler::ListStrategies(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto strategies = svc.ListStrategies(r.ctx, r.ctx.user_id());
  if (!strategies.ok()) {
    SendError(w, 500, 5001, "Failed to list strategies");
    return;
  }
  SendSuccess(w, model::ToJson(strategies.value()));
}

void CustomStrategyHandler::CreateStrategy(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  model::UserCustomStrategy strategy;
  if (!model::FromJson(r.body, strategy).ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(w, RefusedText(strategy))) return;
  // Must come after FromJson: the assignment replaces whatever owner the decoded body left in the
  // record.
  strategy.user_id = *caller;
  if (auto created = svc.CreateStrategy(r.ctx, strategy); !created.ok()) {
    // Only this error passes its own message to the client; other failures, a duplicate
    // strategy_key among them, get the fixed text below.
    if (created.error().Is(service::kTooManyStrategies)) {
      SendError(w, 409, 4090, created.error().message());
    } else {
      SendError(w, 500, 5001, "Failed to create strategy");
    }
    return;
  }
  // The service has completed the record in place, so the answer carries the stored id, defaults
  // and times.
  SendSuccess(w, model::ToJson(strategy));
}

void CustomStrategyHandler::DeleteStrategy(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // The path id goes to the database as sent; text that is not a UUID fails there.
  if (!svc.DeleteStrategy(r.ctx, r.Param("id"), r.ctx.user_id()).ok()) {
    SendError(w, 500, 5001, "Failed to delete strategy");
    return;
  }
  SendSuccess(w, std::string(R"({"status":"deleted"})"));
}

}  // namespace handler
