/*
 * Turns the user requests into calls of UserService. The two that carry a body decode it, check
 * the lengths of its fields and only then call the service; reading the profile needs just the
 * user id from the context. Success sends the user's record in the envelope, and a service failure
 * becomes one fixed error per endpoint, whatever its cause.
 */
#include "handler/user_handler.hpp"

#include <string>

#include "handler/common.hpp"
#include "handler/limits.hpp"
#include "model/records_json.hpp"
#include "platform/json/decode.hpp"

namespace handler {
namespace {

struct RegisterBody {
  std::string email;
  std::string identity;
};

// Both fields start out empty, so a key missing from the body looks the same as one sent as an
// empty string.
struct PreferencesBody {
  std::string identity_label;
  std::string language_preference;
};

// Fails in two stages: Parse refuses a body that is no JSON object, and status() afterwards
// reports a field of the wrong type. On false, out may be partly filled and must not be used.
bool Decode(std::string_view body, RegisterBody& out) {
  auto dec = platform::json::ObjectDecoder::Parse(body);
  if (!dec.ok()) return false;
  dec->String("email", out.email).String("identity", out.identity);
  return dec->status().ok();
}

bool Decode(std::string_view body, PreferencesBody& out) {
  auto dec = platform::json::ObjectDecoder::Parse(body);
  if (!dec.ok()) return false;
  dec->String("identity_label", out.identity_label).String("language_preference", out.language_preference);
  return dec->status().ok();
}

}  // namespace

void UserHandler::Register(platform::http::ResponseWriter& w, platform::http::Request& r) {
  RegisterBody body;
  if (!Decode(r.body, body)) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(w, limits::CheckBody({{"email", body.email, limits::kEmail},
                                            {"identity", body.identity, limits::kIdentityLabel}}))) {
    return;
  }
  auto user = svc.Register(r.ctx, body.email, body.identity);
  if (!user.ok()) {
    SendError(w, 500, 5001, "Failed to register user");
    return;
  }
  SendSuccess(w, model::ToJson(user.value()));
}

void UserHandler::GetProfile(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto user = svc.GetUserByID(r.ctx, r.ctx.user_id());
  // Any failed lookup gives the same 404, be it an unknown id or a malformed one.
  if (!user.ok()) {
    SendError(w, 404, 4004, "User not found");
    return;
  }
  SendSuccess(w, model::ToJson(user.value()));
}

void UserHandler::UpdatePreferences(platform::http::ResponseWriter& w, platform::http::Request& r) {
  PreferencesBody body;
  if (!Decode(r.body, body)) {
    SendError(w, 400, 4001, "Invalid request body");
    return;
  }
  if (limits::Refused(
          w, limits::CheckBody({{"identity_label", body.identity_label, limits::kIdentityLabel},
                                {"language_preference", body.language_preference, limits::kLanguagePreference}}))) {
    return;
  }
  // The id comes from the context and never from the body, so a request can change only the
  // caller's own user.
  auto user = svc.UpdatePreferences(r.ctx, r.ctx.user_id(), body.identity_label, body.language_preference);
  if (!user.ok()) {
    SendError(w, 500, 5001, "Failed to update preferences");
    return;
  }
  SendSuccess(w, model::ToJson(user.value()));
}

}  // namespace handler
