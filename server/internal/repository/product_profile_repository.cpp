#include "repository/product_profile_repository.hpp"

#include "repository/records_db.hpp"

namespace repository {
namespace {

// $1 = id, $2 = user_id, then every other column in table order (ColumnValues). Only the owner's row
// matches.
const std::string& UpdateProfileSql() {
  static const std::string sql = UpdateSql<model::UserProductProfile>("id = $1 AND user_id = $2");
  return sql;
}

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
  auto updated = db.Exec(ctx, UpdateProfileSql(), ColumnValues(profile));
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
