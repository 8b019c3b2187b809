#pragma once
// HTTP endpoints of the caller's custom strategies.

#include "platform/http/types.hpp"
#include "service/custom_strategy_service.hpp"

namespace handler {

class CustomStrategyHandler {
 public:
  explicit CustomStrategyHandler(service::CustomStrategyService& svc) : svc(svc) {}

  // GET /api/v1/users/me/strategies
  void ListStrategies(platform::http::ResponseWriter& w, platform::http::Request& r);
  // POST /api/v1/users/me/strategies with a whole strategy; user_id in the body is ignored.
  void CreateStrategy(platform::http::ResponseWriter& w, platform::http::Request& r);
  // DELETE /api/v1/users/me/strategies/{id}
  void DeleteStrategy(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  service::CustomStrategyService& svc;
};

}  // namespace handler
