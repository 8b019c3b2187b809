#pragma once
// Product profiles: the rows of `user_product_profiles`, at most one per user.

#include <string_view>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace repository {

class ProductProfileRepository {
 public:
  explicit ProductProfileRepository(platform::pg::Pool& db) : db(db) {}

  // The profile of this user; "record not found" (pg::kNotFound) when there is none.
  platform::Result<model::UserProductProfile> GetByUserID(const platform::Context& ctx, std::string_view userID);
  // A context under which GetByUserID(userID) rides along with the next statement (pg::ReadAhead).
  platform::Context ReadAheadByUserID(const platform::Context& ctx, std::string_view userID);
  // Full-record save restricted to the owner (profile.user_id): without an id the profile is
  // inserted; with one, that row of the owner is replaced whole, or inserted under that id when the
  // owner has no such row. A row of another user is never touched.
  platform::Status Save(const platform::Context& ctx, model::UserProductProfile& profile);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
