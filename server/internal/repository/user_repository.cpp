#include "repository/user_repository.hpp"

#include "repository/records_db.hpp"

namespace repository {
namespace {

// $1 = id, then every other column in table order (ColumnValues).
const std::string& UpdateUserSql() {
  static const std::string sql = UpdateSql<model::User>("id = $1");
  return sql;
}

// The row appeared between our update and insert: take it over, keeping its created_at.
constexpr std::string_view kOverwriteUser =
    "UPDATE users SET email = $2, password_hash = $3, subscription_tier = $4, identity_label = $5, "
    "language_preference = $6, updated_at = $7 WHERE id = $1";

}  // namespace

platform::Status UserRepository::Create(const platform::Context& ctx, model::User& user) {
  return Insert(db, ctx, user);
}

platform::Result<model::User> UserRepository::GetByID(const platform::Context& ctx, std::string_view id) {
  return First<model::User>(db, ctx, "id = $1", {pg::Arg(id)});
}

platform::Context UserRepository::ReadAheadByID(const platform::Context& ctx, std::string_view id) {
  return ReadAheadFirst<model::User>(ctx, "id = $1", {pg::Arg(id)});
}

platform::Status UserRepository::Update(const platform::Context& ctx, model::User& user) {
  user.updated_at = platform::Time::Now();
  auto updated = db.Exec(ctx, UpdateUserSql(), ColumnValues(user));
  if (!updated.ok()) {
    return updated.error();
  }
  if (updated->affected() > 0) {
    return {};
  }
  // The row is gone (deleted since it was read): store the record again under its id.
  platform::Status inserted = Insert(db, ctx, user);
  if (inserted.ok() || !inserted.error().Is(pg::kUniqueViolation)) {
    return inserted;
  }
  platform::Time now = platform::Time::Now();
  auto overwritten = db.Exec(ctx, kOverwriteUser,
                             {pg::Arg(user.id), pg::Arg(user.email), pg::Arg(user.password_hash),
                              pg::Arg(user.subscription_tier), pg::Arg(user.identity_label),
                              pg::Arg(user.language_preference), pg::Arg(now)});
  if (!overwritten.ok()) {
    return overwritten.error();
  }
  if (overwritten->affected() == 0) {
    return inserted;  // the conflict was another row's e-mail, not this id
  }
  user.updated_at = now;
  return {};
}

}  // namespace repository
