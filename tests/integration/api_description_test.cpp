// api/openapi.yaml against the server it describes: its operations are exactly the router's table,
// and real answers of the built server, successes and failures of every route, fit its schemas. The
// checking is done by tests/api/check_answers.mjs (an OpenAPI 3.1 document validator and a JSON
// Schema 2020-12 validator, installed by scripts/deps).

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/server/components.hpp"
#include "cmd/server/routes.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeLlm;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts the built server against a test database and a fake LLM, sends requests to its routes
// through Call, and gathers the answers in exchanges_. At the end these answers and the route
// table built in-process by RouterTable go as one JSON file to a Node script, whose exit status
// must be 0. The requests share one database and mostly one user, so their order matters: a row
// inserted or a profile saved by one step changes the status a later step expects.
constexpr std::string_view kSecret = "api-description-secret";

// The route table of the full server, as main builds it (the pool never connects).
json RouterTable() {
  platform::pg::Pool pool(platform::pg::Options{.conninfo = "postgres://127.0.0.1:1/none"});
  app::Components components(pool);
  auto router = app::NewRouter(components, "*");
  // Starts as an array, because a default json value is null and an empty table would be written
  // as null instead of [].
  json routes = json::array();
  for (const auto& route : router->routes()) routes.push_back({{"method", route.method}, {"pattern", route.pattern}});
  return routes;
}

// Holds the server's port and the answers gathered so far. port_ must be set before the first
// Call. Check writes out whatever JSON it is given, so the test itself joins the exchanges with
// the route table.
class ApiDescription : public ::testing::Test {
 protected:
  // Sends one request and records its answer under the route pattern it is documented at.
  void Call(std::string_view method, std::string_view route, std::string_view target, const Headers& headers = {},
            std::string_view body = {}, int want = 200) {
    // target is the path really requested, while route is only stored with the answer. They differ
    // where the path carries an id or a query, as with /api/v1/tweets/search?keyword=ai, recorded
    // under /api/v1/tweets/search.
    auto r = testsupport::Fetch(port_, method, target, headers, body);
    // A fatal assertion returns from Call only, not from the test: nothing is appended and the
    // test goes on with its next line.
    ASSERT_TRUE(r) << method << " " << target;
    // A wrong status is not fatal, so the answer is still recorded, with the status that came.
    EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    // The body is kept as a string, so answers that are not JSON can be recorded too; reading a
    // field from it takes a second parse.
    exchanges_.push_back({{"method", method},
                          {"route", route},
                          {"status", r->status},
                          {"content_type", r->Header("Content-Type")},
                          {"body", r->body}});
  }

  // Exit status of the checker, its output in `report`.
  int Check(const json& input, std::string& report) {
    testsupport::WorkDir dir;
    dir.WriteFile("exchanges.json", input.dump());
    std::string source = SERVER_SOURCE_DIR;
    return testsupport::RunShell("node " + source + "/tests/api/check_answers.mjs " + source +
                                     "/api/openapi.yaml " + dir.path() + "/exchanges.json",
                                 report);
  }

  int port_ = 0;
  json exchanges_ = json::array();
};

TEST_F(ApiDescription, MatchesTheRouterAndEveryAnswerFitsItsSchema) {
  testing::TestDb db;
  FakeLlm llm;
  // One good answer is queued, and requests beyond it get the default 400. The first generate
  // request below uses the good answer and expects 200; the next one meets the refusal and expects
  // 502.
  llm.Push("openai", FakeLlm::Answer("openai", R"([{"strategy":"Data-driven","content":"42% agree"}])"));
  llm.SetDefault("openai", testsupport::FakeResponse::Json(400, R"({"error":"refused"})"));
  port_ = testsupport::FreePort();
  // The daily token figure, 1000000, is the number that the generation_usage row inserted further
  // down reaches exactly.
  testsupport::ServerProcess server({.env = {{"DATABASE_URL", db.url()},
                                             {"SERVER_PORT", std::to_string(port_)},
                                             {"JWT_SECRET", std::string(kSecret)},
                                             {"OPENAI_API_KEY", "sk-test"},
                                             {"OPENAI_BASE_URL", llm.OpenAIBase()},
                                             {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                                             {"MONITOR_INTERVAL", "1h"},
                                             {"GENERATION_DAILY_TOKENS_PAID", "1000000"}}});
  ASSERT_TRUE(server.WaitUntilServing(port_)) << server.Stderr();
  const Headers json_body = {{"Content-Type", "application/json"}};

  Call("GET", "/health", "/health");
  Call("POST", "/health", "/health", {}, {}, 405);
  Call("POST", "/api/v1/users/register", "/api/v1/users/register", json_body, R"({"email":"api@example.com"})");
  // Call cannot stop the test, so this does: after a failed registration the next line would have
  // no user id to read.
  ASSERT_FALSE(HasFailure());
  const std::string user = json::parse(exchanges_.back()["body"].get<std::string>())["data"]["id"];
  // Without such a row a caller is refused after ten requests, as as_free shows; this user sends
  // many more.
  db.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + user + "', 'active', 'Pro')");
  Call("POST", "/api/v1/users/register", "/api/v1/users/register", json_body, R"({"email":"api@example.com"})", 500);
  Call("POST", "/api/v1/users/register", "/api/v1/users/register", json_body, "", 400);

  const Headers as_user = {{"Authorization", testsupport::BearerFor(user, kSecret)}, {"Content-Type", "application/json"}};
  // A valid signature for an id with no users row: reading the user expects 404, saving
  // preferences 500.
  const Headers as_stranger = {{"Authorization", testsupport::BearerFor("7a1f0c4e-1d2b-4c3a-8e9f-0a1b2c3d4e5f", kSecret)}};
  // The signature is valid but the subject is not a UUID, for which saving a profile expects 401.
  const Headers as_non_uuid = {{"Authorization", testsupport::BearerFor("not-a-uuid", kSecret)}};
  // An id used for the rate limit alone, so that using up its allowance leaves the other callers'
  // requests unaffected.
  const Headers as_free = {{"Authorization", testsupport::BearerFor("3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b", kSecret)}};

  Call("GET", "/api/v1/users/me", "/api/v1/users/me", {}, {}, 401);
  Call("GET", "/api/v1/users/me", "/api/v1/users/me", {{"Authorization", "Bearer x.y.z"}}, {}, 401);
  Call("GET", "/api/v1/users/me", "/api/v1/users/me", as_user);
  Call("GET", "/api/v1/users/me", "/api/v1/users/me", as_stranger, {}, 404);
  // These ten answers are neither checked nor recorded; they only use up the allowance, so that
  // the eleventh request gets 429.
  for (int i = 0; i < 10; ++i) testsupport::Fetch(port_, "GET", "/api/v1/users/me", as_free);
  Call("GET", "/api/v1/users/me", "/api/v1/users/me", as_free, {}, 429);
  Call("PUT", "/api/v1/users/me/preferences", "/api/v1/users/me/preferences", as_user,
       R"({"identity_label":"founder","language_preference":"en"})");
  // The body is valid JSON but not an object, hence 400.
  Call("PUT", "/api/v1/users/me/preferences", "/api/v1/users/me/preferences", as_user, "[1]", 400);
  Call("PUT", "/api/v1/users/me/preferences", "/api/v1/users/me/preferences", as_stranger, "{}", 500);

  const std::string profiles = "/api/v1/users/me/product_profiles";
  // Must come before the first PUT, while the user has no profile yet.
  Call("GET", profiles, profiles, as_user, {}, 404);
  Call("PUT", profiles, profiles, as_user, R"({"product_name":"Shipfast","key_features":"[\"auth\"]"})");
  Call("GET", profiles, profiles, as_user);
  // Leaves out key_features, which the successful PUT above sent as a string holding a JSON array.
  Call("PUT", profiles, profiles, as_user, R"({"product_name":"again"})", 500);
  Call("PUT", profiles, profiles, as_non_uuid, "{}", 401);

  const std::string strategies = "/api/v1/users/me/strategies";
  Call("POST", strategies, strategies, as_user, R"({"strategy_key":"contrarian","label":"Contrarian"})");
  Call("GET", strategies, strategies, as_user);
  Call("POST", strategies, strategies, as_user, R"({"label":7})", 400);
  // The test created no strategy with this id, yet 200 is expected: deleting what is not there
  // succeeds. An id that is no UUID gives 500.
  Call("DELETE", strategies + "/{id}", strategies + "/7a1f0c4e-1d2b-4c3a-8e9f-0a1b2c3d4e5f", as_user);
  Call("DELETE", strategies + "/{id}", strategies + "/not-a-uuid", as_user, {}, 500);

  const std::string monitors = "/api/v1/monitors/competitors";
  Call("POST", monitors, monitors, as_user, R"({"brand_name":"Acme","x_handle":"acme"})");
  Call("GET", monitors, monitors, as_user);
  Call("POST", monitors, monitors, as_user, R"({"brand_name":"Acme"})", 500);
  Call("DELETE", monitors + "/{id}", monitors + "/7a1f0c4e-1d2b-4c3a-8e9f-0a1b2c3d4e5f", as_user);

  Call("GET", "/api/v1/users/me/style", "/api/v1/users/me/style", as_user, {}, 404);
  db.Sql("INSERT INTO user_style_profiles (user_id, tone_preference) VALUES ('" + user + "', 'dry & short')");
  Call("GET", "/api/v1/users/me/style", "/api/v1/users/me/style", as_user);

  Call("GET", "/api/v1/ai/test", "/api/v1/ai/test", as_user);
  const std::string generate = "/api/v1/ai/generate";
  Call("POST", generate, generate, as_user,
       R"({"tweet_content":"Ship it","identity":"founder","use_learned_style":true})");
  Call("POST", generate, generate, as_user, R"({"tweet_content":"Ship it"})", 502);
  Call("POST", generate, generate, as_user, R"({"identity":"founder"})", 400);
  Headers keyed = as_user;
  keyed.emplace_back("Idempotency-Key", "api-description");
  // Queues one answer for two equal requests with the same key. The second also expects 200,
  // though the fake would now refuse it, so its answer has to come from the first. The same key
  // with another body expects 422.
  llm.Push("openai", FakeLlm::Answer("openai", R"([{"strategy":"Data-driven","content":"42% agree"}])"));
  Call("POST", generate, generate, keyed, R"({"tweet_content":"Keyed"})");
  Call("POST", generate, generate, keyed, R"({"tweet_content":"Keyed"})");
  Call("POST", generate, generate, keyed, R"({"tweet_content":"Another"})", 422);
  keyed.back().second = "two words";
  Call("POST", generate, generate, keyed, R"({"tweet_content":"Keyed"})", 400);
  // Fills today's budget, with the day taken in UTC. It has to follow the generations above that
  // expect success, since the next one is refused with 429.
  db.Sql("INSERT INTO generation_usage (user_id, day, provider, model, calls, prompt_tokens) VALUES ('" + user +
         "', (now() AT TIME ZONE 'UTC')::date, 'openai', 'budget-filler', 1, 1000000)");
  Call("POST", generate, generate, as_user, R"({"tweet_content":"Ship it"})", 429);

  Call("POST", "/api/v1/replies/record", "/api/v1/replies/record", as_user,
       R"({"tweet_id":"1790000000000000000","strategy_type":"Data-driven","content":"42% agree"})");
  Headers replies = as_user;
  // The bearer token alone is not enough here: the same request expects 200 once X-User-ID names
  // the user.
  Call("GET", "/api/v1/replies", "/api/v1/replies", replies, {}, 401);
  replies.emplace_back("X-User-ID", user);
  Call("GET", "/api/v1/replies", "/api/v1/replies", replies);
  Call("GET", "/api/v1/replies/performance", "/api/v1/replies/performance", as_user);
  db.Sql("INSERT INTO tweets (x_tweet_id, content, like_count) VALUES ('1', 'AI <agents> & you', 3)");
  Call("GET", "/api/v1/tweets/hot", "/api/v1/tweets/hot", as_user);
  Call("GET", "/api/v1/tweets/search", "/api/v1/tweets/search?keyword=ai", as_user);

  std::string report;
  // Each inner pair starts with a string, so the braces build a JSON object with the keys routes
  // and exchanges, not an array.
  EXPECT_EQ(Check({{"routes", RouterTable()}, {"exchanges", exchanges_}}, report), 0) << report;
}

}  // namespace
