/*
 * Drives the competitor monitor endpoints through the real service and repository into a test
 * database, and checks both the JSON answers and the rows left behind. The fixture's helpers call
 * a handler method as a given user; direct SQL and the repository's list of active monitors give a
 * second view that does not pass through the handler. Two fixed users show that one caller's
 * actions leave the other's rows alone.
 */
#include "handler/competitor_monitor_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/handler_call.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using nlohmann::json;
using testsupport::Answer;
using testsupport::ExpectFailed;

constexpr const char* kAlice = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kBob = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";

// Google Test creates a new fixture object for each test. Row counts and the empty first list rely
// on the table starting out empty.
class CompetitorMonitorEndpoints : public ::testing::Test {
 protected:
  using Method = void (CompetitorMonitorHandler::*)(platform::http::ResponseWriter&, platform::http::Request&);

  // `caller` becomes the request's user id and may be empty to act as nobody; `id` stands for the
  // {id} part of the path, which only DeleteMonitor reads.
  Answer Call(Method method, const std::string& caller, const std::string& body = {}, const std::string& id = {}) {
    return testsupport::CallHandler(handler_, method, caller, body, id);
  }
  Answer Create(const std::string& caller, const std::string& body) {
    return Call(&CompetitorMonitorHandler::CreateMonitor, caller, body);
  }
  Answer List(const std::string& caller) { return Call(&CompetitorMonitorHandler::ListMonitors, caller); }
  Answer Delete(const std::string& caller, const std::string& id) {
    return Call(&CompetitorMonitorHandler::DeleteMonitor, caller, {}, id);
  }
  std::string Count() { return db_.Value("SELECT count(*) FROM competitor_monitors"); }
  // Covers the monitors of all users, unlike List. The names are sorted so that the tests don't
  // depend on the order the query returns.
  std::vector<std::string> AllActiveBrands() {
    auto all = repo_.ListAllActive(platform::Context::Background());
    EXPECT_TRUE(all.ok());
    std::vector<std::string> brands;
    for (const auto& m : all.value()) brands.push_back(m.brand_name);
    std::sort(brands.begin(), brands.end());
    return brands;
  }

  // Each member below is built from the one before it, so the order of declaration must stay:
  // pool, repository, service, handler.
  testing::TestDb db_;
  repository::CompetitorMonitorRepository repo_{db_.pool()};
  service::CompetitorMonitorService svc_{repo_};
  CompetitorMonitorHandler handler_{svc_};
};

TEST_F(CompetitorMonitorEndpoints, CreateStoresActiveAndTheWorkerSeesIt) {
  // The body asks for an inactive monitor owned by Bob; the stored one must be active and belong
  // to the caller, Alice.
  Answer a = Create(kAlice, R"({"brand_name":"Acme","x_handle":"@acme","is_active":false,"user_id":")" +
                                std::string(kBob) + R"("})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json& m = a.body["data"];
  EXPECT_EQ(m["user_id"], kAlice);
  EXPECT_EQ(m["x_handle"], "@acme");  // kept as sent
  EXPECT_EQ(m["is_active"], true);
  // This is the zero time; seeing it would mean that no creation time was filled in for a body
  // that left it out.
  EXPECT_NE(m["created_at"], "0001-01-01T00:00:00Z");

  Answer list = List(kAlice);
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["id"], m["id"]);
  EXPECT_EQ(AllActiveBrands(), std::vector<std::string>{"Acme"});
}

TEST_F(CompetitorMonitorEndpoints, EmptyMonitorIsStoredAndEmptyListIsAnArray) {
  Answer none = List(kAlice);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body["data"], json::array());
  EXPECT_EQ(Create(kAlice, "{}").status, 200);
  EXPECT_EQ(Create(kAlice, "{}").status, 500);  // one empty brand name per user
}

// A creation time in the body is kept, which lets the test fix the order. "mid" carries an offset
// and means 2024-01-31T23:00:00Z, still between "old" and "new".
TEST_F(CompetitorMonitorEndpoints, ListsNewestFirstAndOnlyActive) {
  ASSERT_EQ(Create(kAlice, R"({"brand_name":"old","created_at":"2024-01-01T00:00:00Z"})").status, 200);
  ASSERT_EQ(Create(kAlice, R"({"brand_name":"new","created_at":"2024-03-01T00:00:00Z"})").status, 200);
  ASSERT_EQ(Create(kAlice, R"({"brand_name":"mid","created_at":"2024-02-01T00:00:00+01:00"})").status, 200);
  ASSERT_EQ(Create(kBob, R"({"brand_name":"bob"})").status, 200);
  // Inserted by SQL because creating through the endpoint stores a monitor as active even when the
  // body says otherwise.
  db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, is_active) VALUES ('" + std::string(kAlice) +
          "', 'paused', false)");
  std::vector<std::string> brands;
  // Kept in a named variable because the loop takes a reference into its body; looping over the
  // temporary directly could leave that reference dangling.
  const Answer list = List(kAlice);
  for (const json& m : list.body["data"]) brands.push_back(m["brand_name"]);
  EXPECT_EQ(brands, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(AllActiveBrands(), (std::vector<std::string>{"bob", "mid", "new", "old"}));
}

TEST_F(CompetitorMonitorEndpoints, BrandIsUniquePerUser) {
  ASSERT_EQ(Create(kAlice, R"({"brand_name":"Acme","x_handle":"acme"})").status, 200);
  // A different handle doesn't help: the brand name alone must be unique within one user's
  // monitors, while Bob may use the same name.
  ExpectFailed(Create(kAlice, R"({"brand_name":"Acme","x_handle":"acme_other"})"), 500, 5001,
               "Failed to create monitor");
  EXPECT_EQ(Create(kBob, R"({"brand_name":"Acme"})").status, 200);
  EXPECT_EQ(Count(), "2");
}

TEST_F(CompetitorMonitorEndpoints, DeleteOnlyTouchesTheCallersRows) {
  std::string id = Create(kBob, R"({"brand_name":"Acme"})").body["data"]["id"];
  // Deleting another user's monitor answers 200 "deleted" like a real deletion, so only the row
  // count tells that nothing was removed.
  Answer a = Delete(kAlice, id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"], json({{"status", "deleted"}}));
  EXPECT_EQ(Count(), "1");

  EXPECT_EQ(Delete(kBob, id).body["data"]["status"], "deleted");
  EXPECT_EQ(Count(), "0");
  EXPECT_TRUE(AllActiveBrands().empty());  // no longer collected
  ExpectFailed(Delete(kBob, "123"), 500, 5001, "Failed to delete monitor");
}

TEST_F(CompetitorMonitorEndpoints, RefusedCreatesWriteNothing) {
  ExpectFailed(Create("", R"({"brand_name":"A"})"), 401, 4010, "Invalid user ID");
  for (const std::string& body : std::vector<std::string>{"", "[]", R"({"brand_name":1})", R"({"id":"zzz"})", R"({"created_at":"yesterday"})"}) {
    ExpectFailed(Create(kAlice, body), 400, 4001, "Invalid request body");
  }
  ExpectFailed(Create(kAlice, R"({"brand_name":")" + std::string(256, 'b') + "\"}"), 500, 5001,
               "Failed to create monitor");
  ExpectFailed(Create(kAlice, R"({"brand_name":"A","x_handle":")" + std::string(256, 'h') + "\"}"), 500, 5001,
               "Failed to create monitor");
  EXPECT_EQ(Count(), "0");
}

TEST_F(CompetitorMonitorEndpoints, TakenIdIsRefused) {
  std::string id = Create(kBob, R"({"brand_name":"Acme"})").body["data"]["id"];
  // An id given in the body is used for the new row. One that is already taken must make the
  // insert fail, not overwrite Bob's monitor, as the next check confirms.
  ExpectFailed(Create(kAlice, R"({"id":")" + id + R"(","brand_name":"Mine"})"), 500, 5001, "Failed to create monitor");
  EXPECT_EQ(db_.Value("SELECT brand_name FROM competitor_monitors WHERE id = '" + id + "'"), "Acme");
}

TEST_F(CompetitorMonitorEndpoints, TextIsStoredVerbatim) {
  // The quote would end an SQL string literal if the name were pasted into the statement; reading
  // it back unchanged shows it was handled as a value. The handle keeps its blank, slash and
  // question mark too.
  const std::string evil = "Robert'); DROP TABLE competitor_monitors;--";
  ASSERT_EQ(Create(kAlice, json{{"brand_name", evil}, {"x_handle", "a b/c?d"}}.dump()).status, 200);
  const json m = List(kAlice).body["data"][0];
  EXPECT_EQ(m["brand_name"], evil);
  EXPECT_EQ(m["x_handle"], "a b/c?d");
}

}  // namespace
}  // namespace handler
