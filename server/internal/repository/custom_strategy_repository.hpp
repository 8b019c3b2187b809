#pragma once
// Custom reply strategies: the rows of `user_custom_strategies`.

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace repository {

class CustomStrategyRepository {
 public:
  explicit CustomStrategyRepository(platform::pg::Pool& db) : db(db) {}

  // The user's active strategies by sort_order, the newer first among equal orders.
  platform::Result<std::vector<model::UserCustomStrategy>> ListByUserID(const platform::Context& ctx,
                                                                        std::string_view userID);
  // A context under which ListByUserID(userID) rides along with the next statement (pg::ReadAhead).
  platform::Context ReadAheadByUserID(const platform::Context& ctx, std::string_view userID);
  // Inserts by the insert rule; `strategy` comes back with its id, defaults and created_at.
  platform::Status Create(const platform::Context& ctx, model::UserCustomStrategy& strategy);
  // How many rows the user holds, active or not.
  platform::Result<std::int64_t> CountByUserID(const platform::Context& ctx, std::string_view userID);
  // Deletes the strategy `id` when it belongs to `userID`; deleting nothing is no error.
  platform::Status Delete(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
