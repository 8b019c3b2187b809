/*
 * Serves a user's custom strategies from the database through the record helpers of
 * records_db.hpp, writing SQL by hand only where those need a condition, a count or a delete. Each
 * statement but the insert is bound to the user id, so one user's call does not reach another's
 * rows. The list and its read-ahead share one clause and argument, so what is sent ahead is what
 * the later list asks for.
 */
#include "repository/custom_strategy_repository.hpp"

#include "repository/records_db.hpp"

namespace repository {
namespace {

constexpr std::string_view kListActiveOfUser =
    "WHERE user_id = $1 AND is_active = true ORDER BY sort_order ASC, created_at DESC";
// Has no is_active test, so the count can exceed the length of the list.
constexpr std::string_view kCountOfUser = "SELECT count(*) FROM user_custom_strategies WHERE user_id = $1";
// Another user's id matches no row here.
constexpr std::string_view kDeleteOfUser = "DELETE FROM user_custom_strategies WHERE id = $1 AND user_id = $2";

}  // namespace

platform::Result<std::vector<model::UserCustomStrategy>> CustomStrategyRepository::ListByUserID(
    const platform::Context& ctx, std::string_view userID) {
  return List<model::UserCustomStrategy>(db, ctx, kListActiveOfUser, {pg::Arg(userID)});
}

platform::Context CustomStrategyRepository::ReadAheadByUserID(const platform::Context& ctx, std::string_view userID) {
  return ReadAheadList<model::UserCustomStrategy>(ctx, kListActiveOfUser, {pg::Arg(userID)});
}

platform::Status CustomStrategyRepository::Create(const platform::Context& ctx, model::UserCustomStrategy& strategy) {
  return Insert(db, ctx, strategy);
}

platform::Result<std::int64_t> CustomStrategyRepository::CountByUserID(const platform::Context& ctx,
                                                            std::string_view userID) {
  auto rows = db.Exec(ctx, kCountOfUser, {pg::Arg(userID)});
  if (!rows.ok()) return rows.error();
  // count(*) without GROUP BY yields exactly one row, 0 for a user without strategies, so cell (0,
  // 0) exists.
  return rows->Int(0, 0);
}

platform::Status CustomStrategyRepository::Delete(const platform::Context& ctx, std::string_view id,
                                                  std::string_view userID) {
  return DeleteOwned(db, ctx, kDeleteOfUser, id, userID);
}

}  // namespace repository
