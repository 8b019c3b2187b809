#pragma once
// Users: the rows of `users`.

#include <string_view>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"

namespace repository {

class UserRepository {
 public:
  explicit UserRepository(platform::pg::Pool& db) : db(db) {}

  // Inserts by the insert rule; `user` comes back with its id, defaults and times.
  platform::Status Create(const platform::Context& ctx, model::User& user);
  // The user with this id; "record not found" (pg::kNotFound) when there is none.
  platform::Result<model::User> GetByID(const platform::Context& ctx, std::string_view id);
  // A context under which GetByID(id) rides along with the next statement (pg::ReadAhead).
  platform::Context ReadAheadByID(const platform::Context& ctx, std::string_view id);
  // Full-record save: every column but id written from `user`, with a fresh updated_at. When the row
  // is gone it is inserted again with the same id.
  platform::Status Update(const platform::Context& ctx, model::User& user);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
