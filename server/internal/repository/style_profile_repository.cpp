/*
 * Reads one user's learned style in a single query and copies it into a UserStyleProfile; when the
 * user has no row, QueryFirst's error is returned as it is.
 */
#include "repository/style_profile_repository.hpp"

namespace repository {
namespace {

constexpr std::string_view kStyleOfUser =
    "SELECT user_id, tone_preference, updated_at FROM user_style_profiles WHERE user_id = $1";

}  // namespace

platform::Result<model::UserStyleProfile> StyleProfileRepository::GetStyleProfile(const platform::Context& ctx,
                                                                                 const platform::Uuid& userID) {
  auto rows = db.QueryFirst(ctx, kStyleOfUser, {platform::pg::Arg(userID)});
  if (!rows.ok()) return rows.error();
  model::UserStyleProfile style;
  // The column numbers follow the order of the SELECT list above, so both must change together.
  style.user_id = rows->UuidAt(0, 0);
  style.tone_preference = std::string(rows->Text(0, 1));
  style.updated_at = rows->TimeAt(0, 2);
  return style;
}

}  // namespace repository
