#pragma once
// HTTP endpoints of the caller's product profile.

#include "platform/http/types.hpp"
#include "service/product_profile_service.hpp"

namespace handler {

class ProductProfileHandler {
 public:
  explicit ProductProfileHandler(service::ProductProfileService& svc) : svc(svc) {}

  // GET /api/v1/users/me/product_profiles
  void GetProfile(platform::http::ResponseWriter& w, platform::http::Request& r);
  // PUT /api/v1/users/me/product_profiles with a whole profile; user_id in the body is ignored.
  void SaveProfile(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::ProductProfileService& svc;
};

}  // namespace handler
