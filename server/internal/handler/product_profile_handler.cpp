/*
 * Reads and saves the caller's product profile through the service. A save parses the caller's id,
 * decodes the body, checks its texts and sets the owner before anything is stored. The record then
 * comes back in the answer as the service left it, with its id and times.
 */
#include "handler/product_profile_handler.hpp"

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/uuid.hpp"

namespace handler {
namespace {

// The texts of a profile a client may send; the varchar columns keep their own limits.
std::optional<std::string> RefusedText(const model::UserProductProfile& p) {
  using limits::kColumnLimit;
  using limits::kLongText;
  // Fields such as key_features hold JSON as text, so brackets and quotes count towards the cap:
  // ["a"] is 5 characters.
  return limits::CheckBody({{"product_name", p.product_name, kColumnLimit},
                            {"tagline", p.tagline, kLongText},
                            {"domain", p.domain, kColumnLimit},
                            {"key_features", p.key_features, kLongText},
                            {"target_users", p.target_users, kLongText},
                            {"product_url", p.product_url, kColumnLimit},
                            {"competitors", p.competitors, kLongText},
                            {"relevance_keywords", p.relevance_keywords, kLongText},
                            {"custom_context", p.custom_context, kLongText},
                            {"default_llm_provider", p.default_llm_provider, kColumnLimit},
                            {"default_llm_model", p.default_llm_model, kColumnLimit}});
}

}  // namespace

void ProductProfileHandler::GetProfile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto profile = svc.GetProfile(r.ctx, r.ctx.user_id());
  // Any failure becomes 404, so a missing profile and a caller id that is not a UUID look the same
  // to the client.
  if (!profile.ok()) {
    SendError(w, 404, 4004, "Product profile not found");
    return;
  }
  SendSuccess(w, model::ToJson(profile.value()));
}

void ProductProfileHandler::SaveProfile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  // A save writes the whole record. On an update, a field the body leaves out replaces the stored
  // value with this record's initial one, so a missing tagline empties the column.
  model::UserProductProfile profile;
  if (!model::FromJson(r.body, profile).ok()) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(w, RefusedText(profile))) return;
  profile.user_id = *caller;  // whatever the body said, the profile is the caller's
  // One message covers all refusals, among them a profile id that belongs to another user and
  // key_features that is not JSON.
  if (!svc.SaveProfile(r.ctx, profile).ok()) {
    SendError(w, 500, 5001, "Failed to save product profile");
    return;
  }
  SendSuccess(w, model::ToJson(profile));
}

}  // namespace handler
