/*
 * Reads and saves the one product profile of the calling user through the service and wraps the
 * result in the JSON envelope. A save checks the caller id, then the body, then stores, and stops
 * at the first error. Reading does not parse the caller id.
 */
#include "handler/product_profile_handler.hpp"

#include "handler/common.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {

void ProductProfileHandler::GetProfile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto profile = svc.GetProfile(r.ctx, r.ctx.user_id());
  if (!profile.ok()) {
    // Every failed read is reported as not found, a malformed caller id included, so this answer
    // does not prove that the row is absent.
    SendError(w, 404, 4004, "Product profile not found");
    return;
  }
  SendSuccess(w, model::ToJson(profile.value()));
}

void ProductProfileHandler::ReadAheadProfile(platform::http::Request& r) {
  r.ctx = svc.ReadAheadProfile(r.ctx, r.ctx.user_id());
}

void ProductProfileHandler::SaveProfile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  model::UserProductProfile profile;
  if (!model::FromJson(r.body, profile).ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  profile.user_id = *caller;  // whatever the body said, the profile is the caller's
  if (!svc.SaveProfile(r.ctx, profile).ok()) {
    SendError(w, 500, 5001, "Failed to save product profile");
    return;
  }
  SendSuccess(w, model::ToJson(profile));
}

}  // namespace handler
