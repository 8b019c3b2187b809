#pragma once
// Custom reply strategies. Reply generation lists the caller's strategies through this service too.

#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/custom_strategy_repository.hpp"

namespace service {

inline constexpr int kDefaultMaxStrategiesPerUser = 50;
// Tag of the error CreateStrategy returns when the user already holds the most strategies allowed;
// its message names the cap.
inline constexpr std::string_view kTooManyStrategies = "too many strategies";

class CustomStrategyService {
 public:
  explicit CustomStrategyService(repository::CustomStrategyRepository& repo,
                                 int max_per_user = kDefaultMaxStrategiesPerUser)
      : repo(repo), max_per_user_(max_per_user) {}

  // The user's active strategies in display order.
  platform::Result<std::vector<model::UserCustomStrategy>> ListStrategies(const platform::Context& ctx,
                                                                          std::string_view userID);
  // Refused (kTooManyStrategies) once the user holds max_per_user strategies. The count and the
  // insert are two statements: concurrent creates of one user can pass the cap by at most their
  // number, which that user's rate limit bounds.
  platform::Status CreateStrategy(const platform::Context& ctx, model::UserCustomStrategy& strategy);
  platform::Status DeleteStrategy(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  repository::CustomStrategyRepository& repo;
  int max_per_user_;
};

}  // namespace service
