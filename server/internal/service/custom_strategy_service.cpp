/*
 * Passes a user's custom strategies through to the repository and puts a cap on creation, where
 * the count is read first and a failed count ends the call without an insert.
 */
#include "service/custom_strategy_service.hpp"

#include <fmt/format.h>

namespace service {

platform::Result<std::vector<model::UserCustomStrategy>> CustomStrategyService::ListStrategies(
    const platform::Context& ctx, std::string_view userID) {
  return repo.ListByUserID(ctx, userID);
}

platform::Status CustomStrategyService::CreateStrategy(const platform::Context& ctx,
                                                       model::UserCustomStrategy& strategy) {
  auto held = repo.CountByUserID(ctx, strategy.user_id.String());
  if (!held.ok()) return held.error();
  // Compares before inserting, so with a cap of 50 a user holding 49 gets the last one and a user
  // holding 50 is refused.
  if (held.value() >= max_per_user_) {
    return platform::Error(fmt::format("at most {} custom strategies per user", max_per_user_), kTooManyStrategies);
  }
  return repo.Create(ctx, strategy);
}

platform::Status CustomStrategyService::DeleteStrategy(const platform::Context& ctx, std::string_view id,
                                                       std::string_view userID) {
  return repo.Delete(ctx, id, userID);
}

}  // namespace service
