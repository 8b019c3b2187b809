/*
 * Checks UserRepository against a Postgres test database: full saves, saves of a user whose row
 * has gone, and reads with an absent or malformed id. Create fills in the id that the later calls
 * depend on, and raw SQL plays the part of another session that deletes or inserts rows between a
 * read and a save.
 */
#include "repository/user_repository.hpp"

#include <gtest/gtest.h>

#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;

TEST(UserRepository, UpdateWritesEveryColumn) {
  testing::TestDb t;
  UserRepository repo(t.pool());
  model::User user{.email = "a@example.com", .identity_label = "old"};
  ASSERT_TRUE(repo.Create(Context::Background(), user).ok());
  platform::Time created = user.created_at;

  user.email = "b@example.com";
  user.password_hash = "h";
  user.subscription_tier = "";
  user.identity_label = "new";
  ASSERT_TRUE(repo.Update(Context::Background(), user).ok());
  EXPECT_GT(user.updated_at, created);

  auto stored = repo.GetByID(Context::Background(), user.id.String());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->email, "b@example.com");
  EXPECT_EQ(stored->password_hash, "h");
  EXPECT_EQ(stored->subscription_tier, "");  // a full save writes empty values too
  EXPECT_EQ(stored->identity_label, "new");
  // Still one row: the UPDATE matched, so Update returned before reaching its insert.
  EXPECT_EQ(t.Value("SELECT count(*) FROM users"), "1");
}

TEST(UserRepository, UpdateOfADeletedUserStoresItAgainUnderItsId) {
  testing::TestDb t;
  UserRepository repo(t.pool());
  model::User user{.email = "a@example.com"};
  ASSERT_TRUE(repo.Create(Context::Background(), user).ok());
  // `user` keeps its id in memory, so Update's first statement matches no row and it goes on to
  // insert the record.
  t.Sql("DELETE FROM users");

  user.identity_label = "back";
  ASSERT_TRUE(repo.Update(Context::Background(), user).ok());
  auto stored = repo.GetByID(Context::Background(), user.id.String());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->identity_label, "back");
  EXPECT_EQ(stored->email, "a@example.com");
}

TEST(UserRepository, UpdateOfADeletedUserFailsWhenTheEmailWasTakenMeanwhile) {
  testing::TestDb t;
  UserRepository repo(t.pool());
  model::User user{.email = "a@example.com"};
  ASSERT_TRUE(repo.Create(Context::Background(), user).ok());
  // The new row has the same e-mail under an id of its own. Update matches nothing, its insert
  // hits the unique e-mail, and the overwrite by id matches nothing either, so the insert's error
  // is returned.
  t.Sql("DELETE FROM users; INSERT INTO users (email) VALUES ('a@example.com')");

  auto st = repo.Update(Context::Background(), user);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(platform::pg::kUniqueViolation));
  EXPECT_EQ(t.Value("SELECT count(*) FROM users WHERE id = '" + user.id.String() + "'"), "0");
}

TEST(UserRepository, ReadsReportMissingRowsAndBadIds) {
  testing::TestDb t;
  UserRepository repo(t.pool());
  auto missing = repo.GetByID(Context::Background(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(platform::pg::kNotFound));
  // A shortened UUID is rejected as text that cannot be an id, which callers can tell apart from a
  // missing row.
  auto bad = repo.GetByID(Context::Background(), "6ba7b810");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(platform::pg::kInvalidText));
}

}  // namespace
}  // namespace repository
