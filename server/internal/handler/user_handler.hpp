#pragma once
// HTTP endpoints of users: registration (open) and the caller's own user (behind the token).

#include "platform/http/types.hpp"
#include "service/user_service.hpp"

namespace handler {

class UserHandler {
 public:
  explicit UserHandler(service::UserService& svc) : svc(svc) {}

  // POST /api/v1/users/register with {"email", "identity"}.
  void Register(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/users/me
  void GetProfile(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /api/v1/users/me/preferences with {"identity_label", "language_preference"}.
  void UpdatePreferences(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::UserService& svc;
};

}  // namespace handler
