/*
 * Runs the product profile endpoints against a test database, through the real service and
 * repository. The main subject is how a save picks between insert and update: the id in the body
 * and the rows already stored decide, and the two treat absent fields differently. Tests of
 * refused saves compare the stored row before and after, or count rows, to show that nothing
 * changed.
 */
#include "handler/product_profile_handler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/handler_call.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using nlohmann::json;
using testsupport::Answer;
using testsupport::ExpectFailed;

// An RFC 3339 time in whole microseconds, the precision the database keeps (it rounds).
std::int64_t Micros(const json& text) {
  // value() relies on the text being a valid time, which holds for the handler's own output.
  auto t = platform::Time::ParseRfc3339(text.get<std::string>()).value();
  // The division drops what is left below a microsecond: 123456789 ns gives 123456, while the
  // database rounds the same time to 123457. Comparisons therefore have to allow a difference of
  // 1.
  return t.unix_seconds() * 1000000 + t.nanos() / 1000;
}

// Canonical lower-case ids, since the tests compare them with user_id in the answers as text.
constexpr const char* kAlice = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kBob = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";

// Gives each test a handler over its own database objects, plus helpers that save or read as a
// given caller.
class ProductProfileEndpoints : public ::testing::Test {
 protected:
  Answer Call(void (ProductProfileHandler::*method)(platform::http::ResponseWriter&, platform::http::Request&),
              const std::string& caller, const std::string& body = {}) {
    return testsupport::CallHandler(handler_, method, caller, body);
  }
  Answer Save(const std::string& caller, const std::string& body) {
    return Call(&ProductProfileHandler::SaveProfile, caller, body);
  }
  Answer Get(const std::string& caller) { return Call(&ProductProfileHandler::GetProfile, caller); }

  // The stored row of `user` as one text, to show that a failed save changed nothing.
  std::string Row(const std::string& user) {
    // Taking the whole row as JSON text lets one comparison cover all columns, the times included.
    // The result is empty when the user has no row.
    return db_.Value("SELECT row_to_json(p)::text FROM user_product_profiles p WHERE user_id = '" + user + "'");
  }

  // Each member uses the one declared above it, so this order keeps the database alive until the
  // others are gone.
  testing::TestDb db_;
  repository::ProductProfileRepository repo_{db_.pool()};
  service::ProductProfileService svc_{repo_};
  ProductProfileHandler handler_{svc_};
};

TEST_F(ProductProfileEndpoints, FirstSaveInsertsWithDefaults) {
  Answer a = Save(kAlice, R"({"product_name":"Widget","is_active":false})");
  ASSERT_EQ(a.status, 200);
  const json& p = a.body["data"];
  // The body has no id, so a nil UUID here would mean that none was generated.
  EXPECT_NE(p["id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(p["user_id"], kAlice);
  EXPECT_EQ(p["key_features"], "[]");
  EXPECT_EQ(p["competitors"], "[]");
  EXPECT_EQ(p["relevance_keywords"], "[]");
  EXPECT_EQ(p["is_active"], true);
  // An insert gives both times the same value; only a later update sets them apart.
  EXPECT_EQ(p["created_at"], p["updated_at"]);

  Answer got = Get(kAlice);
  ASSERT_EQ(got.status, 200);
  json stored = got.body["data"];
  // Times come back at the database's microsecond precision.
  for (const char* key : {"created_at", "updated_at"}) {
    // The answer to the save still has the finer clock value, while the stored one was rounded, so
    // they may differ by one microsecond.
    EXPECT_LE(std::abs(Micros(stored[key]) - Micros(p[key])), 1) << key;
    stored.erase(key);
  }
  // A copy is needed because p is a const reference into the answer, and the times must go before
  // the rest can be compared exactly.
  json returned = p;
  returned.erase("created_at");
  returned.erase("updated_at");
  EXPECT_EQ(stored, returned);
}

TEST_F(ProductProfileEndpoints, MissingProfileIsNotFound) {
  ExpectFailed(Get(kAlice), 404, 4004, "Product profile not found");
  // A caller id that is not a UUID gets the same 404 on a read; on a save it is a 401.
  ExpectFailed(Get("not-a-uuid"), 404, 4004, "Product profile not found");
}

TEST_F(ProductProfileEndpoints, SecondSaveWithoutIdIsRefused) {
  ASSERT_EQ(Save(kAlice, R"({"product_name":"First"})").status, 200);
  std::string before = Row(kAlice);
  // A client must send back the id from its first save to change the profile. Without it, a second
  // save for the same user fails and does not replace the row.
  ExpectFailed(Save(kAlice, R"({"product_name":"Second"})"), 500, 5001, "Failed to save product profile");
  EXPECT_EQ(Row(kAlice), before);
}

TEST_F(ProductProfileEndpoints, UpdateReplacesTheWholeRow) {
  Answer first = Save(kAlice, R"({"product_name":"Widget","tagline":"t","key_features":"[\"a\"]"})");
  ASSERT_EQ(first.status, 200);
  // This id, sent back in the next body, is what makes the second save an update.
  std::string id = first.body["data"]["id"];

  // No is_active, no tagline, no created_at: written false, empty and the zero time.
  Answer second = Save(kAlice, R"({"id":")" + id +
                                   R"(","product_name":"Widget 2","key_features":"[\"b\"]","competitors":"[]",)"
                                   R"("relevance_keywords":"[]"})");
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_EQ(second.body["data"]["id"], id);
  // The body sends no updated_at, so the update must have set a new one itself.
  EXPECT_NE(second.body["data"]["updated_at"], first.body["data"]["updated_at"]);

  const json stored = Get(kAlice).body["data"];
  EXPECT_EQ(stored["product_name"], "Widget 2");
  EXPECT_EQ(stored["tagline"], "");
  EXPECT_EQ(stored["key_features"], R"(["b"])");
  EXPECT_EQ(stored["is_active"], false);
  EXPECT_EQ(stored["created_at"], "0001-01-01T00:00:00Z");
  // Still one row: the update changed it in place and did not add another.
  EXPECT_EQ(db_.Value("SELECT count(*) FROM user_product_profiles"), "1");
}

TEST_F(ProductProfileEndpoints, UpdateWithoutJsonTextFieldsFailsAndChangesNothing) {
  Answer first = Save(kAlice, R"({"product_name":"Widget"})");
  ASSERT_EQ(first.status, 200);
  std::string before = Row(kAlice);
  std::string id = first.body["data"]["id"];
  // A first save turns absent JSON texts into "[]", but an update does not, so a body with only
  // the id and the name is refused.
  ExpectFailed(Save(kAlice, R"({"id":")" + id + R"(","product_name":"Changed"})"), 500, 5001,
               "Failed to save product profile");
  EXPECT_EQ(Row(kAlice), before);
}

TEST_F(ProductProfileEndpoints, AnotherUsersIdIsRefusedAndTheirRowKept) {
  Answer bobs = Save(kBob, R"({"product_name":"Bob's"})");
  ASSERT_EQ(bobs.status, 200);
  std::string before = Row(kBob);
  std::string id = bobs.body["data"]["id"];
  // All three JSON texts are present, so the refusal cannot come from a missing one as in the test
  // above; the only cause left is that the id is Bob's.
  ExpectFailed(Save(kAlice, R"({"id":")" + id +
                                R"(","product_name":"Stolen","key_features":"[]","competitors":"[]",)"
                                R"("relevance_keywords":"[]"})"),
               500, 5001, "Failed to save product profile");
  EXPECT_EQ(Row(kBob), before);
  // Empty text means no row: the refused save did not fall back to inserting a profile for Alice
  // either.
  EXPECT_EQ(Row(kAlice), "");
}

TEST_F(ProductProfileEndpoints, UnknownIdOfTheCallerIsInsertedUnderThatId) {
  // A well-formed id that no stored row has, so there is nothing to update.
  const std::string id = "0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f";
  Answer a = Save(kAlice, R"({"id":")" + id +
                              R"(","product_name":"W","key_features":"[]","competitors":"[]","relevance_keywords":"[]"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["data"]["id"], id);
  EXPECT_EQ(a.body["data"]["is_active"], true);  // inserted by the insert rule
  // An update with the same fields would have stored the zero time, which tells the two paths
  // apart.
  EXPECT_NE(a.body["data"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Get(kAlice).body["data"]["id"], id);
}

TEST_F(ProductProfileEndpoints, BodyUserIdIsIgnored) {
  Answer a = Save(kAlice, R"({"user_id":")" + std::string(kBob) + R"(","product_name":"Mine"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["user_id"], kAlice);
  EXPECT_EQ(Get(kAlice).body["data"]["product_name"], "Mine");
  // Bob was named only in the body, so he must still have no profile.
  EXPECT_EQ(Get(kBob).status, 404);
}

TEST_F(ProductProfileEndpoints, CallerIdMustBeAUuidBeforeTheBodyIsRead) {
  // Both the id and the body are bad here; getting 401 and not 400 proves that the id is checked
  // first.
  ExpectFailed(Save("not-a-uuid", "not json"), 401, 4010, "Invalid user ID");
  ExpectFailed(Save("", R"({"product_name":"x"})"), 401, 4010, "Invalid user ID");
  // The other spellings of a UUID are accepted and stored canonical.
  Answer upper = Save("7CA7B8109DAD11D180B400C04FD430C9", R"({"product_name":"x"})");
  ASSERT_EQ(upper.status, 200);
  // The caller's text above is kBob in upper case without hyphens, and the answer has the
  // lower-case, hyphenated form.
  EXPECT_EQ(upper.body["data"]["user_id"], kBob);
}

TEST_F(ProductProfileEndpoints, BadBodiesAndRefusedValues) {
  // Refused while decoding: no text, text that is not JSON, an array where a string holding JSON
  // is expected, a string for a boolean, and an array in place of the object.
  for (const std::string& body : std::vector<std::string>{"", "nope", R"({"key_features":["a"]})", R"({"is_active":"yes"})", "[1]"}) {
    ExpectFailed(Save(kAlice, body), 400, 4001, "Invalid request body");
  }
  // Values the table refuses: nothing is written.
  for (const std::string& body : std::vector<std::string>{R"({"key_features":"not json"})", R"({"product_name":")" + std::string(256, 'x') + "\"}",
                           R"({"default_llm_provider":")" + std::string(51, 'p') + "\"}"}) {
    // These bodies decode and pass the handler's text check: the name and the provider are left to
    // their columns, and key_features is far below its cap. The save itself fails, so the answer
    // is 500.
    ExpectFailed(Save(kAlice, body), 500, 5001, "Failed to save product profile");
  }
  EXPECT_EQ(db_.Value("SELECT count(*) FROM user_product_profiles"), "0");
}

TEST_F(ProductProfileEndpoints, TextIsStoredVerbatim) {
  const std::string evil = "'); DROP TABLE user_product_profiles; --";
  Answer a = Save(kAlice, json{{"product_name", evil}, {"custom_context", "<b>&\u2028"}}.dump());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Get(kAlice).body["data"]["product_name"], evil);
  // Read straight from the table, because decoding a JSON answer would hide characters that had
  // been stored as escapes.
  EXPECT_EQ(db_.Value("SELECT custom_context FROM user_product_profiles"), "<b>&\u2028");
}

}  // namespace
}  // namespace handler
