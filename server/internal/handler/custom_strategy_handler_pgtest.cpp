/*
 * Runs the custom strategy endpoints against a test database, through the real service and
 * repository. The fixture builds that chain and turns each request into a handler call that yields
 * a status and a JSON body. Tests mostly create rows through the endpoint, then check the listing
 * or the row count to see what was really stored. Direct SQL is used where the endpoint cannot
 * produce the state a test needs.
 */
#include "handler/custom_strategy_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/handler_call.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using nlohmann::json;
using testsupport::Answer;
using testsupport::ExpectFailed;

// Both ids are in canonical lower-case form, because answers are compared with them as text.
constexpr const char* kAlice = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kBob = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";

// Holds one handler over its own database objects, with short helpers so that a test names only
// the caller, the body and the id.
class CustomStrategyEndpoints : public ::testing::Test {
 protected:
  using Method = void (CustomStrategyHandler::*)(platform::http::ResponseWriter&, platform::http::Request&);

  Answer Call(Method method, const std::string& caller, const std::string& body = {}, const std::string& id = {}) {
    return testsupport::CallHandler(handler_, method, caller, body, id);
  }
  Answer Create(const std::string& caller, const std::string& body) {
    return Call(&CustomStrategyHandler::CreateStrategy, caller, body);
  }
  Answer List(const std::string& caller) { return Call(&CustomStrategyHandler::ListStrategies, caller); }
  Answer Delete(const std::string& caller, const std::string& id) {
    return Call(&CustomStrategyHandler::DeleteStrategy, caller, {}, id);
  }
  // Counts the rows of all users, so a row written for the wrong owner shows up too.
  std::string Count() { return db_.Value("SELECT count(*) FROM user_custom_strategies"); }

  // The order of these members matters: each is built from the one above it and destroyed before
  // it, so the database outlives its users.
  testing::TestDb db_;
  repository::CustomStrategyRepository repo_{db_.pool()};
  service::CustomStrategyService svc_{repo_};
  CustomStrategyHandler handler_{svc_};
};

TEST_F(CustomStrategyEndpoints, CreateAppliesDefaultsAndIsListed) {
  // The body asks for an inactive strategy owned by Bob; the checks below show that neither wish
  // is followed.
  Answer a = Create(kAlice, R"({"strategy_key":"humor","label":"Humor","is_active":false,"user_id":")" +
                                std::string(kBob) + R"("})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json& s = a.body["data"];
  EXPECT_EQ(s["user_id"], kAlice);
  EXPECT_EQ(s["is_active"], true);
  EXPECT_EQ(s["few_shot_examples"], "[]");
  EXPECT_EQ(s["sort_order"], 0);
  // The body sends no created_at, so anything but the zero time shows that the create filled it
  // in.
  EXPECT_NE(s["created_at"], "0001-01-01T00:00:00Z");

  Answer list = List(kAlice);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["id"], s["id"]);
  // Comparing with an empty array also proves that Bob's answer is not null, and that Alice's row
  // stays out of his list.
  EXPECT_EQ(List(kBob).body["data"], json::array());
}

TEST_F(CustomStrategyEndpoints, EmptyListIsAnArray) {
  Answer a = List(kAlice);
  ASSERT_EQ(a.status, 200);
  // Checked apart from empty(), which is true for a JSON null as well.
  EXPECT_TRUE(a.body["data"].is_array());
  EXPECT_TRUE(a.body["data"].empty());
}

TEST_F(CustomStrategyEndpoints, ListsBySortOrderThenNewestFirst) {
  // By the dates sent, time alone would give two, new, old. With sort_order first, both rows of
  // order 1 precede the row of order 2, and between them January 2 comes before January 1: new,
  // old, two.
  ASSERT_EQ(Create(kAlice, R"({"strategy_key":"two","label":"2","sort_order":2,"created_at":"2024-01-03T00:00:00Z"})")
                .status,
            200);
  ASSERT_EQ(Create(kAlice, R"({"strategy_key":"old","label":"1","sort_order":1,"created_at":"2024-01-01T00:00:00Z"})")
                .status,
            200);
  ASSERT_EQ(Create(kAlice, R"({"strategy_key":"new","label":"1","sort_order":1,"created_at":"2024-01-02T00:00:00Z"})")
                .status,
            200);
  // Inserted by SQL because the endpoint stores new strategies as active. Its sort_order of 0
  // would put it first if inactive rows were listed.
  db_.Sql("INSERT INTO user_custom_strategies (user_id, strategy_key, label, is_active, sort_order) VALUES ('" +
          std::string(kAlice) + "', 'off', 'x', false, 0)");
  Answer a = List(kAlice);
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> keys;
  for (const json& s : a.body["data"]) keys.push_back(s["strategy_key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"new", "old", "two"}));
}

TEST_F(CustomStrategyEndpoints, KeyIsUniquePerUser) {
  ASSERT_EQ(Create(kAlice, R"({"strategy_key":"k","label":"A"})").status, 200);
  // A duplicate key gets the general 500; the 409 is kept for the limit on the number of
  // strategies.
  ExpectFailed(Create(kAlice, R"({"strategy_key":"k","label":"B"})"), 500, 5001, "Failed to create strategy");
  EXPECT_EQ(Create(kBob, R"({"strategy_key":"k","label":"B"})").status, 200);
  EXPECT_EQ(Count(), "2");
}

TEST_F(CustomStrategyEndpoints, DeleteOnlyTouchesTheCallersRows) {
  Answer bobs = Create(kBob, R"({"strategy_key":"k","label":"B"})");
  std::string id = bobs.body["data"]["id"];
  // Deleting another user's strategy answers as if it had worked, so only the row count shows that
  // Bob's row is still there.
  Answer a = Delete(kAlice, id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"], json({{"status", "deleted"}}));
  EXPECT_EQ(Count(), "1");

  EXPECT_EQ(Delete(kBob, id).body["data"]["status"], "deleted");
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(Delete(kBob, id).status, 200);  // nothing left to delete is no error
  ExpectFailed(Delete(kBob, "not-a-uuid"), 500, 5001, "Failed to delete strategy");
}

TEST_F(CustomStrategyEndpoints, RefusedCreatesWriteNothing) {
  ExpectFailed(Create("nope", R"({"strategy_key":"k","label":"L"})"), 401, 4010, "Invalid user ID");
  // These fail while decoding: no text, a cut-off object, a fraction for a whole number, an array
  // where few_shot_examples takes JSON held in a string, and a number for a string.
  for (const std::string& body : std::vector<std::string>{"", "{", R"({"sort_order":1.5})", R"({"few_shot_examples":["a"]})", R"({"label":7})"}) {
    ExpectFailed(Create(kAlice, body), 400, 4001, "Invalid request body");
  }
  // These decode and pass the handler's text check, because icon, key and label are left to their
  // columns and the few-shot text is short. They fail at the insert instead, hence 500 and not
  // 400.
  for (const std::string& body : std::vector<std::string>{R"({"strategy_key":"k","label":"L","icon":"12345678901"})",
                           R"({"strategy_key":")" + std::string(101, 'k') + R"(","label":"L"})",
                           R"({"strategy_key":"k","label":")" + std::string(256, 'l') + "\"}",
                           std::string(R"({"strategy_key":"k","label":"L","few_shot_examples":"not json"})")}) {
    ExpectFailed(Create(kAlice, body), 500, 5001, "Failed to create strategy");
  }
  EXPECT_EQ(Count(), "0");
  // At the limits the same fields fit.
  EXPECT_EQ(Create(kAlice, R"({"strategy_key":"k","label":"L","icon":"1234567890"})").status, 200);
}

TEST_F(CustomStrategyEndpoints, TextIsStoredVerbatim) {
  // The quote would end an SQL literal if the text were pasted into a statement; the row must
  // survive and hold it unchanged.
  const std::string evil = "x'; DELETE FROM user_custom_strategies; --";
  Answer a = Create(kAlice, json{{"strategy_key", evil}, {"label", "L"}, {"prompt_template", "{{.Tweet}} & <b>"},
                                 {"few_shot_examples", R"(["a","b"])"}}
                                .dump());
  ASSERT_EQ(a.status, 200);
  // Read from the listing and not from the create answer, so the values have been through the
  // database.
  const json listed = List(kAlice).body["data"][0];
  EXPECT_EQ(listed["strategy_key"], evil);
  EXPECT_EQ(listed["prompt_template"], "{{.Tweet}} & <b>");
  EXPECT_EQ(listed["few_shot_examples"], R"(["a", "b"])");  // the database's normal form
}

}  // namespace
}  // namespace handler
