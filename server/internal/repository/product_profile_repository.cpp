#include "repository/product_profile_repository.hpp"

#include "repository/records_db.hpp"

namespace repository {
namespace {

// $1 = id, $2 = user_id, then every other column in table order (ColumnValues). Only the owner's row
// matches.
constexpr std::string_view kUpdateProfile =
    "UPDATE user_product_profiles SET user_id = $2, product_name = $3, tagline = $4, domain = $5, "
    "key_features = $6, target_users = $7, product_url = $8, competitors = $9, relevance_keywords = $10, "
    "custom_context = $11, default_llm_provider = $12, default_llm_model = $13, is_active = $14, "
    "created_at = $15, updated_at = $16 WHERE id = $1 AND user_id = $2";

}  // namespace

platform::Result<model::UserProductProfile> ProductProfileRepository::GetByUserID(const platform::Context& ctx,
                                                                                  std::string_view userID) {
  return First<model::UserProductProfile>(db, ctx, "user_id = $1", {pg::Arg(userID)});
}

platform::Context ProductProfileRepository::ReadAheadByUserID(const platform::Context& ctx,
                                                              std::string_view userID) {
  return ReadAheadFirst<model::UserProductProfile>(ctx, "user_id = $1", {pg::Arg(userID)});
}

platform::Status ProductProfileRepository::Save(const platform::Context& ctx, model::UserProductProfile& profile) {
  if (profile.id.IsNil()) {
    return Insert(db, ctx, profile);
  }
  profile.updated_at = platform::Time::Now();
  auto updated = db.Exec(ctx, kUpdateProfile, ColumnValues(profile));
  if (!updated.ok()) {
    return updated.error();
  }
  if (updated->affected() > 0) {
    return {};
  }
  // No row of this owner under that id: insert it. An id held by another user's row makes the insert
  // fail, which leaves that row alone.
  return Insert(db, ctx, profile);
}

}  // namespace repository
