#pragma once
// Custom reply strategies. Reply generation lists the caller's strategies through this service too.

#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "repository/custom_strategy_repository.hpp"

namespace service {

class CustomStrategyService {
 public:
  explicit CustomStrategyService(repository::CustomStrategyRepository& repo) : repo(repo) {}

  // The user's active strategies in display order.
  platform::Result<std::vector<model::UserCustomStrategy>> ListStrategies(const platform::Context& ctx,
                                                                          std::string_view userID);
  // A context under which ListStrategies(userID) needs no round trip of its own (see pg::ReadAhead).
  platform::Context ReadAheadStrategies(const platform::Context& ctx, std::string_view userID);
  platform::Status CreateStrategy(const platform::Context& ctx, model::UserCustomStrategy& strategy);
  platform::Status DeleteStrategy(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  repository::CustomStrategyRepository& repo;
};

}  // namespace service
