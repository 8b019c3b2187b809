#pragma once
// Competitor monitors: the rows of `competitor_monitors`.

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

class CompetitorMonitorRepository {
 public:
  explicit CompetitorMonitorRepository(platform::pg::Pool& db) : db(db) {}

  // The user's active monitors, newest first.
  platform::Result<std::vector<model::CompetitorMonitor>> ListByUserID(const platform::Context& ctx,
                                                                       std::string_view userID);
  // A context under which ListByUserID(userID) rides along with the next statement (pg::ReadAhead).
  platform::Context ReadAheadByUserID(const platform::Context& ctx, std::string_view userID);
  // The active monitors of all users in turns (the monitor worker's list): every user's oldest one,
  // users in id order, then every user's second oldest, and so on.
  platform::Result<std::vector<model::CompetitorMonitor>> ListAllActive(const platform::Context& ctx);
  // Whether monitor `id` still exists and is active.
  platform::Result<bool> IsActive(const platform::Context& ctx, const platform::Uuid& id);
  // Inserts by the insert rule; `monitor` comes back with its id, is_active true and created_at.
  platform::Status Create(const platform::Context& ctx, model::CompetitorMonitor& monitor);
  // How many rows the user holds, active or not.
  platform::Result<std::int64_t> CountByUserID(const platform::Context& ctx, std::string_view userID);
  // Deletes the monitor `id` when it belongs to `userID`; deleting nothing is no error.
  platform::Status Delete(const platform::Context& ctx, std::string_view id, std::string_view userID);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
