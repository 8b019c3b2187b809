// The metrics listener of the built server: what a scrape shows after some traffic, in a text that
// promtool accepts; only GET /metrics answers there; and a port already taken ends the start.

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::Fetch;
using testsupport::FreePort;
using testsupport::ServerProcess;

// Runs the built server against a fake model, sends it a known set of requests, and compares the
// metrics text with the counts those requests must have produced. Fetch and Status make the
// requests, Has looks for expected lines in the scrape, and Promtool hands the same text to the
// Prometheus checker. The traffic has to be finished before the scrape, and its counts are exact,
// so a request added to the first test may change an expected line. A second test starts two
// servers on one metrics port to see the later one exit.
constexpr std::string_view kSecret = "metrics-test-secret";
constexpr std::string_view kApiKey = "sk-metrics-test";

// A substring search, not a comparison of lines. A needle that stops before the value checks that
// the series exists; one that ends in a newline also fixes where the value ends.
bool Has(const std::string& text, std::string_view line) { return text.find(line) != std::string::npos; }

// The status of one request on a fresh connection; 0 when no answer came.
int Status(int port, std::string_view method, std::string_view target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
  auto r = Fetch(port, method, target, headers, body);
  // 0 is no HTTP status, so a missing answer fails whatever status the caller expects.
  return r ? r->status : 0;
}

// Exit status of `promtool check metrics` reading `text`, its output in `report`.
int Promtool(const std::string& text, std::string& report) {
  testsupport::WorkDir dir;
  dir.WriteFile("metrics.txt", text);
  // promtool reads the metrics from standard input and must be on the PATH of the shell.
  return testsupport::RunShell("promtool check metrics < " + dir.path() + "/metrics.txt", report);
}

TEST(Metrics, ScrapeCountsTrafficByRoutePatternAndPassesPromtool) {
  testing::TestDb db;
  testsupport::FakeLlm llm;
  // One good answer is queued and a 400 is the default, so the first model call succeeds with 30
  // and 12 tokens and later calls are refused.
  llm.Push("openai", testsupport::FakeResponse::Json(200, R"({"choices":[{"message":{"role":"assistant",
      "content":"[{\"strategy\":\"A\",\"content\":\"yes\"}]"}}],"usage":{"prompt_tokens":30,"completion_tokens":12}})"));
  llm.SetDefault("openai", testsupport::FakeResponse::Json(400, R"({"error":"refused"})"));
  int port = FreePort();
  int metrics_port = FreePort();
  // Two instances nobody serves: the metrics name them by their place in the list, never by address.
  const std::string nitter_address = "127.0.0.1:" + std::to_string(FreePort());
  // Both instances share host and port and differ in the path, so their separate series cannot
  // come from the address alone.
  const std::string nitter = "http://" + nitter_address + ",http://" + nitter_address + "/second";
  ServerProcess server({.env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"METRICS_PORT", std::to_string(metrics_port)},
                                {"JWT_SECRET", std::string(kSecret)},
                                {"OPENAI_API_KEY", std::string(kApiKey)},
                                {"OPENAI_BASE_URL", llm.OpenAIBase()},
                                {"NITTER_BASE_URL", nitter},
                                {"MONITOR_INTERVAL", "1h"}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  // The metrics listener starts beside the API's, not necessarily before it.
  ASSERT_TRUE(server.WaitUntilServing(metrics_port)) << server.Stderr();

  auto registered = Fetch(port, "POST", "/api/v1/users/register", {{"Content-Type", "application/json"}},
                          R"({"email":"metrics@example.com"})");
  ASSERT_TRUE(registered && registered->status == 200);
  std::string user = nlohmann::json::parse(registered->body)["data"]["id"];
  std::string bearer = testsupport::BearerFor(user, kSecret);
  // A well-formed id that this user never created. The test does not fix the answer to its DELETE;
  // it keeps the status and expects the metrics to show that same code under the {id} pattern.
  const std::string strategy = "/api/v1/users/me/strategies/0b5c7a4e-2f4d-4c1b-9e8a-7d6c5b4a3f21";

  ASSERT_EQ(Status(port, "GET", "/health"), 200);
  // Without a token the answer is 401, and the request is still counted under its route.
  ASSERT_EQ(Status(port, "GET", "/api/v1/users/me"), 401);
  ASSERT_EQ(Status(port, "GET", "/no/such/path"), 404);
  // Together with /no/such/path this makes the two requests expected under route "unmatched",
  // where neither raw path may open a series of its own.
  ASSERT_EQ(Status(port, "GET", "/metrics"), 404);  // not on the API port
  int deleted = Status(port, "DELETE", strategy, {{"Authorization", bearer}});
  ASSERT_NE(deleted, 0);
  const std::string generate = R"({"tweet_content":"Ship it","identity":"founder"})";
  // The order matters: 200 uses up the queued answer, and 502 is what the API returns when the
  // model refuses with the default 400.
  for (int status : {200, 502}) {
    auto r = Fetch(port, "POST", "/api/v1/ai/generate", {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                   generate);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, status) << r->body;
  }
  // A caller without a subscription has a burst of ten: the rest are refused.
  int refused = 0;
  // The DELETE and the two generations already used the same token, so these ten bring the caller
  // to 13 requests. The refusals are counted here, and that number goes into the expected line for
  // tier "Free".
  for (int i = 0; i < 10; ++i) refused += Status(port, "GET", "/api/v1/users/me", {{"Authorization", bearer}}) == 429;
  ASSERT_GT(refused, 0);

  auto scrape = Fetch(metrics_port, "GET", "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scrape->body;

  // The lines follow from the traffic above: one successful generation with 30 and 12 tokens, then
  // two failed calls for the second one. Two failures leave the "openai" breaker closed. Lines
  // that expect 0 show series that exist before anything has happened to them, and those ending in
  // a space leave the value open because it varies between runs.
  for (const std::string& line : std::vector<std::string>{
           R"(reply_assistant_http_requests_total{method="GET",route="/health",code="200"} 1)",
           R"(reply_assistant_http_requests_total{method="GET",route="/api/v1/users/me",code="401"} 1)",
           R"(reply_assistant_http_requests_total{method="DELETE",route="/api/v1/users/me/strategies/{id}",code=")" +
               std::to_string(deleted) + "\"} 1",
           R"(reply_assistant_http_requests_total{method="any",route="unmatched",code="404"} 2)",
           R"(reply_assistant_http_request_duration_seconds_count{method="POST",route="/api/v1/ai/generate"} 2)",
           R"(reply_assistant_http_request_duration_seconds_bucket{method="GET",route="/health",le="+Inf"} 1)",
           R"(reply_assistant_generations_total{provider="openai",outcome="success"} 1)",
           // the failed generation asks "openai" twice: as the preferred provider and in the fallback order
           R"(reply_assistant_generations_total{provider="openai",outcome="failure"} 2)",
           R"(reply_assistant_generation_tokens_total{provider="openai",model="gpt-4o-mini",kind="prompt"} 30)",
           R"(reply_assistant_generation_tokens_total{provider="openai",model="gpt-4o-mini",kind="completion"} 12)",
           R"(reply_assistant_generation_calls_total{provider="openai",model="gpt-4o-mini",outcome="success"} 1)",
           R"(reply_assistant_generation_calls_total{provider="openai",model="gpt-4o-mini",outcome="failure"} 2)",
           R"(reply_assistant_breaker_state{breaker="openai",state="closed"} 1)",
           R"(reply_assistant_breaker_state{breaker="scraper_monitor_0",state="closed"} 1)",
           R"(reply_assistant_rate_limit_refusals_total{tier="Free"} )" + std::to_string(refused),
           R"(reply_assistant_rate_limit_refusals_total{tier="Pro"} 0)",
           "reply_assistant_http_requests_in_flight 0\n",  // the scrape itself is not on the API port
           "reply_assistant_db_pool_open_connections ",
           "reply_assistant_db_pool_wait_seconds_total ",
           R"(reply_assistant_worker_cycles_total{worker="performance"} 0)",
           R"(reply_assistant_worker_last_cycle_start_timestamp_seconds{worker="monitor"} )",
           R"(reply_assistant_breaker_state{breaker="scraper_monitor_1",state="closed"} 1)",
           R"(reply_assistant_source_instance_pages_total{worker="monitor",source="nitter",instance="0"} 0)",
           R"(reply_assistant_source_instance_pages_total{worker="monitor",source="nitter",instance="1"} 0)",
           R"(reply_assistant_source_instance_pages_total{worker="performance",source="nitter",instance="1"} 0)",
           // no monitor exists, so none waits
           "reply_assistant_monitor_oldest_uncollected_age_seconds 0\n",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // Route patterns only; no user id, token or secret.
  for (std::string_view secret : {std::string_view(user), std::string_view(kSecret), std::string_view(kApiKey),
                                  std::string_view(bearer).substr(7), std::string_view("0b5c7a4e"),
                                  std::string_view(nitter_address)}) {
    // substr(7) drops "Bearer ", so the token is searched for by itself. "0b5c7a4e" is the start
    // of the strategy id in the DELETE path, which would appear if raw paths were used as labels.
    EXPECT_FALSE(Has(text, secret)) << secret;
  }

  std::string report;
  // The exit status decides; the report is printed to explain a failure.
  EXPECT_EQ(Promtool(text, report), 0) << report << "\n" << text;

  // The first pair is spelled out to give the list its type. A wrong method on the right path gets
  // 404 here, not 405, and a trailing slash is enough to miss the route.
  for (auto [method, target] : {std::pair{"POST", "/metrics"}, {"GET", "/metrics/"}, {"GET", "/"}, {"DELETE", "/metrics"}}) {
    EXPECT_EQ(Status(metrics_port, method, target), 404) << method << " " << target;
  }
}

TEST(Metrics, APortAlreadyTakenEndsTheStart) {
  testing::TestDb db;
  int metrics_port = FreePort();
  int port = FreePort();
  ServerProcess first({.env = {{"DATABASE_URL", db.url()},
                               {"SERVER_PORT", std::to_string(port)},
                               {"METRICS_PORT", std::to_string(metrics_port)}}});
  ASSERT_TRUE(first.WaitUntilServing(port)) << first.Stderr();
  // The first server must already hold the metrics port before the second one starts; otherwise
  // the second could bind it and the wrong process would fail.
  ASSERT_TRUE(first.WaitUntilServing(metrics_port)) << first.Stderr();
  ASSERT_EQ(Status(metrics_port, "GET", "/metrics"), 200);

  // It gets an API port of its own, which leaves the metrics port as the one collision.
  ServerProcess second({.env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(FreePort())},
                                {"METRICS_PORT", std::to_string(metrics_port)}}});
  // The whole process has to end with status 1, not carry on serving the API without metrics.
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_TRUE(Has(second.Stderr(), "Error starting server: metrics listener: listen tcp 127.0.0.1:" +
                                       std::to_string(metrics_port) + ": bind: address already in use"))
      << second.Stderr();
}

}  // namespace
