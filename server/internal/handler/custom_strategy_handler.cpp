/*
 * Answers requests for a user's own strategies by calling the service and encoding its result, or
 * by sending an error and returning at once. Creating checks the caller id first, then the body,
 * then saves, so a request wrong in several ways gets the earliest error. Listing and deleting
 * pass the caller id on as text without parsing it.
 */
#include "handler/custom_strategy_handler.hpp"

#include <string>

#include "handler/common.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {

void CustomStrategyHandler::ListStrategies(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto strategies = svc.ListStrategies(r.ctx, r.ctx.user_id());
  if (!strategies.ok()) {
    SendError(w, 500, 5001, "Failed to list strategies");
    return;
  }
  SendSuccess(w, model::ToJson(strategies.value()));
}

void CustomStrategyHandler::ReadAheadStrategies(platform::http::Request& r) {
  r.ctx = svc.ReadAheadStrategies(r.ctx, r.ctx.user_id());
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
  // Has to follow the parse, because the body may carry a user_id of its own and this assignment
  // overrides it.
  strategy.user_id = *caller;
  if (!svc.CreateStrategy(r.ctx, strategy).ok()) {
    SendError(w, 500, 5001, "Failed to create strategy");
    return;
  }
  SendSuccess(w, model::ToJson(strategy));
}

void CustomStrategyHandler::DeleteStrategy(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // The path id goes to the database as sent; text that is not a UUID fails there.
  if (!svc.DeleteStrategy(r.ctx, r.Param("id"), r.ctx.user_id()).ok()) {
    SendError(w, 500, 5001, "Failed to delete strategy");
    return;
  }
  // Deleting an id that matches none of the caller's rows ends here too, so the reply does not
  // prove that a row was removed.
  SendSuccess(w, std::string(R"({"status":"deleted"})"));
}

}  // namespace handler
