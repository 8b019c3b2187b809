/*
 * Runs UserHandler with its real service and repository on a test database. The fixture's helpers
 * call one endpoint each and return the parsed answer; the tests then read the result back through
 * the profile endpoint or directly by SQL, to see that what was answered is also what was stored.
 */
#include "handler/user_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/handler_call.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using nlohmann::json;
using testsupport::Answer;
using testsupport::ExpectFailed;

class UserEndpoints : public ::testing::Test {
 protected:
  Answer Register(const std::string& body) {
    // Registration is open, so the call carries no caller.
    return testsupport::CallHandler(handler_, &UserHandler::Register, std::nullopt, body);
  }
  Answer Me(const std::string& caller) { return testsupport::CallHandler(handler_, &UserHandler::GetProfile, caller); }
  Answer Preferences(const std::string& caller, const std::string& body) {
    return testsupport::CallHandler(handler_, &UserHandler::UpdatePreferences, caller, body);
  }
  // Puts all users into one text, sorted by e-mail so that two snapshots can be compared; an empty
  // table gives an empty string.
  std::string Table() { return db_.Value("SELECT coalesce(json_agg(u ORDER BY email)::text, '') FROM users u"); }

  // Each member is built from the one before it, so this order must stay.
  testing::TestDb db_;
  repository::UserRepository repo_{db_.pool()};
  service::UserService svc_{repo_};
  UserHandler handler_{svc_};
};

TEST_F(UserEndpoints, RegisterAnswersTheNewUser) {
  // The body asks for the Pro tier, but the new user is expected to be Free: a client cannot
  // choose its tier here.
  Answer a = Register(R"({"email":"a@example.com","identity":"Indie hacker","subscription_tier":"Pro"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["code"], 200);
  EXPECT_EQ(a.body["message"], "success");
  const json& u = a.body["data"];
  EXPECT_EQ(u["email"], "a@example.com");
  EXPECT_EQ(u["identity_label"], "Indie hacker");
  EXPECT_EQ(u["subscription_tier"], "Free");
  EXPECT_EQ(u["language_preference"], "auto");
  EXPECT_EQ(u["created_at"], u["updated_at"]);
  EXPECT_FALSE(u.contains("password_hash"));
  EXPECT_EQ(Me(u["id"]).body["data"]["email"], "a@example.com");
}

TEST_F(UserEndpoints, DuplicateEmailIsRefusedAndNothingChanges) {
  ASSERT_EQ(Register(R"({"email":"a@example.com","identity":"one"})").status, 200);
  std::string before = Table();
  // The upper-case key still counts as the e-mail; otherwise this would register a user with an
  // empty address and succeed.
  ExpectFailed(Register(R"({"EMAIL":"a@example.com","identity":"two"})"), 500, 5001, "Failed to register user");
  EXPECT_EQ(Table(), before);

  // An empty e-mail is a value like any other: once.
  EXPECT_EQ(Register("{}").status, 200);
  ExpectFailed(Register("{}"), 500, 5001, "Failed to register user");
}

TEST_F(UserEndpoints, RegisterRefusesBadBodies) {
  // Covers text that is not JSON, JSON that is not an object, and fields of the wrong type.
  for (const std::string& body : std::vector<std::string>{"", "   ", "email=a", R"({"email":5})", R"(["a"])", R"({"identity":null,"email":[]})"}) {
    ExpectFailed(Register(body), 400, 4001, "Invalid request body");
  }
  EXPECT_EQ(db_.Value("SELECT count(*) FROM users"), "0");
}

TEST_F(UserEndpoints, UnknownCallerIsNotFoundOnReadAndFailsOnUpdate) {
  // One id is well formed but belongs to nobody, the other is no uuid; both must get the same
  // answers.
  for (const std::string& caller : std::vector<std::string>{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "not-a-uuid"}) {
    ExpectFailed(Me(caller), 404, 4004, "User not found");
    ExpectFailed(Preferences(caller, R"({"language_preference":"en"})"), 500, 5001, "Failed to update preferences");
  }
  EXPECT_EQ(db_.Value("SELECT count(*) FROM users"), "0");
}

TEST_F(UserEndpoints, PreferencesChangeOnlyWhatIsSent) {
  json u = Register(R"({"email":"a@example.com","identity":"Founder"})").body["data"];
  std::string id = u["id"];

  // Only the language is sent, so the label given at registration has to survive.
  Answer lang = Preferences(id, R"({"language_preference":"zh"})");
  ASSERT_EQ(lang.status, 200);
  EXPECT_EQ(lang.body["data"]["identity_label"], "Founder");
  EXPECT_EQ(lang.body["data"]["language_preference"], "zh");

  json before = Me(id).body["data"];
  Answer nothing = Preferences(id, R"({"identity_label":"","language_preference":""})");
  ASSERT_EQ(nothing.status, 200);
  json after = Me(id).body["data"];
  // Empty strings change no preference, yet the update still moves updated_at. That field is then
  // erased from both snapshots so that the rest can be compared whole.
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  after.erase("updated_at");
  before.erase("updated_at");
  EXPECT_EQ(after, before);

  ASSERT_EQ(Preferences(id, R"({"identity_label":"Marketer","language_preference":"ja"})").status, 200);
  json stored = Me(id).body["data"];
  EXPECT_EQ(stored["identity_label"], "Marketer");
  EXPECT_EQ(stored["language_preference"], "ja");
  EXPECT_EQ(stored["created_at"], before["created_at"]);

  ExpectFailed(Preferences(id, R"({"language_preference":1})"), 400, 4001, "Invalid request body");
  ExpectFailed(Preferences(id, ""), 400, 4001, "Invalid request body");
}

}  // namespace
}  // namespace handler
