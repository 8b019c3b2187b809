/*
 * Reads and writes monitor rows through the shared record helpers and, where only a row count or a
 * number is wanted, through statements run directly on the pool. The list constants hold just the
 * part from WHERE on, while the others are whole statements. Values travel as numbered parameters,
 * never inside the SQL text, and database failures go back to the caller as error results.
 */
#include "repository/competitor_monitor_repository.hpp"

#include "repository/records_db.hpp"

namespace repository {
namespace {

// Used by both ListByUserID and ReadAheadByUserID with the same argument; keep the two in step.
constexpr std::string_view kListActiveOfUser = "WHERE user_id = $1 AND is_active = true ORDER BY created_at DESC";
// In turns across users: each user's first monitor, then each one's second, ...; so a user with
// many monitors delays nobody else's first ones.
constexpr std::string_view kListAllActive =
    "WHERE is_active = true ORDER BY row_number() OVER (PARTITION BY user_id ORDER BY created_at, id), user_id";
// Selects a constant because only the presence of a row matters.
constexpr std::string_view kIsActive = "SELECT 1 FROM competitor_monitors WHERE id = $1 AND is_active = true";
// Unlike the lists it does not filter on is_active, so the count can be larger than the length of
// ListByUserID's result.
constexpr std::string_view kCountOfUser = "SELECT count(*) FROM competitor_monitors WHERE user_id = $1";
// The owner is part of the condition, so another user's monitor id matches no row.
constexpr std::string_view kDeleteOfUser = "DELETE FROM competitor_monitors WHERE id = $1 AND user_id = $2";

}  // namespace

platform::Result<std::vector<model::CompetitorMonitor>> CompetitorMonitorRepository::ListByUserID(
    const platform::Context& ctx, std::string_view userID) {
  return List<model::CompetitorMonitor>(db, ctx, kListActiveOfUser, {pg::Arg(userID)});
}

platform::Context CompetitorMonitorRepository::ReadAheadByUserID(const platform::Context& ctx,
                                                                std::string_view userID) {
  return ReadAheadList<model::CompetitorMonitor>(ctx, kListActiveOfUser, {pg::Arg(userID)});
}

platform::Result<std::vector<model::CompetitorMonitor>> CompetitorMonitorRepository::ListAllActive(
    const platform::Context& ctx) {
  // With three monitors for user A and one for user B the order is A1, B1, A2, A3; the id settles
  // equal creation times within a user.
  return List<model::CompetitorMonitor>(db, ctx, kListAllActive, {});
}

platform::Result<bool> CompetitorMonitorRepository::IsActive(const platform::Context& ctx, const platform::Uuid& id) {
  auto rows = db.Exec(ctx, kIsActive, {pg::Arg(id)});
  if (!rows.ok()) return rows.error();
  // No row means either that the monitor is gone or that it is inactive; the caller cannot tell
  // which.
  return rows->size() > 0;
}

platform::Status CompetitorMonitorRepository::Create(const platform::Context& ctx, model::CompetitorMonitor& monitor) {
  return Insert(db, ctx, monitor);
}

platform::Result<std::int64_t> CompetitorMonitorRepository::CountByUserID(const platform::Context& ctx,
                                                            std::string_view userID) {
  auto rows = db.Exec(ctx, kCountOfUser, {pg::Arg(userID)});
  if (!rows.ok()) return rows.error();
  // A count without GROUP BY gives one row even when nothing matches, so row 0 exists and holds 0
  // for a user without monitors.
  return rows->Int(0, 0);
}

platform::Status CompetitorMonitorRepository::Delete(const platform::Context& ctx, std::string_view id,
                                                     std::string_view userID) {
  return DeleteOwned(db, ctx, kDeleteOfUser, id, userID);
}

}  // namespace repository
