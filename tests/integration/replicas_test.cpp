// Several servers on one database, as replicas behind a load balancer run: the workers' cycles on one
// server at a time, the rate limits shared, and every route through PgBouncer in transaction mode.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/nitter_fixture.hpp"
#include "support/pgbouncer.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using nlohmann::json;
using testsupport::FakeHttpServer;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::HeaderLines;
using testsupport::HttpResponse;
using testsupport::ServerProcess;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kSecret = "replicas-test-secret";
constexpr std::string_view kUser = "9a3f1c2e-7b64-4d0a-8e15-2c9b7d6e5f40";
constexpr std::string_view kLeads = "[MonitorWorker] This server now leads the cycles";
constexpr std::string_view kCycle = "[MonitorWorker] Starting scrape cycle...";
constexpr std::string_view kCycleDone = "[MonitorWorker] Scrape cycle completed.";
constexpr std::string_view kTimelineTweet = "\"x_tweet_id\":\"1765000000000000001\"";

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Replica {
  int port = 0;
  std::unique_ptr<ServerProcess> process;
};

class Replicas : public ::testing::Test {
 protected:
  Replicas() {
    nitter_.SetHandler([](const testsupport::RecordedRequest& r) {
      const char* page = r.Path() == "/acme" ? "timeline.html" : r.Path() == "/search" ? "search.html" : nullptr;
      if (page == nullptr) return FakeResponse::Text(404, "not found");
      return FakeResponse::Text(200, testsupport::NitterFixture(page), "text/html; charset=utf-8");
    });
    llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"Data-driven","content":"42% agree"}])"));
  }

  // One more server on the test database: `env` over the settings every replica shares.
  void StartReplica(Env env) {
    Replica& r = replicas_.emplace_back();
    r.port = testsupport::FreePort();
    env.merge(Env{{"DATABASE_URL", db_.url()},
                  {"SERVER_PORT", std::to_string(r.port)},
                  {"JWT_SECRET", std::string(kSecret)},
                  {"NITTER_BASE_URL", nitter_.url()},
                  {"OPENAI_API_KEY", "sk-test"},
                  {"OPENAI_BASE_URL", llm_.OpenAIBase()},
                  {"MONITOR_INTERVAL", "1h"},
                  {"PERFORMANCE_INTERVAL", "1h"}});
    r.process = std::make_unique<ServerProcess>(ServerProcess::Options{.binary = SERVER_BINARY, .env = std::move(env)});
    ASSERT_TRUE(r.process->WaitUntilServing(r.port)) << r.process->Stderr();
  }

  // Three servers as a deployment behind a pooler runs them: the first two reach the database through
  // PgBouncer in transaction mode, with fewer server connections than theirs; the third directly. All
  // prepare their statements.
  // All keep the rate limits in the database and ask for the workers' lead on a direct session.
  void StartPooledSet(const Env& env = {}) {
    bouncer_.emplace(db_.url(), /*server_connections=*/3);
    ASSERT_TRUE(bouncer_->WaitUntilServing()) << bouncer_->Log();
    for (int i = 0; i < 3; ++i) {
      Env mine = env;
      if (i < 2) mine.merge(Env{{"DATABASE_URL", bouncer_->Url(db_.url())}, {"DB_PREPARED_STATEMENTS", "on"}});
      mine.merge(Env{{"DATABASE_DIRECT_URL", db_.url()}, {"RATE_LIMIT_STORE", "postgres"}});
      ASSERT_NO_FATAL_FAILURE(StartReplica(std::move(mine)));
    }
  }

  // A request of `caller_` to replica `i`.
  HttpResponse Call(std::size_t i, std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderLines headers = {}) {
    headers.emplace_back("Authorization", testsupport::BearerFor(caller_, kSecret));
    auto r = testsupport::Fetch(replicas_[i].port, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

  // The payload of a success envelope; a test failure for any other answer.
  static json Data(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(body.is_object() && body.value("message", "") == "success") << r.body;
    return body.is_object() && body.contains("data") ? body["data"] : json();
  }

  int CompletedCycles() {
    int n = 0;
    for (Replica& r : replicas_) n += Count(r.process->Stderr(), kCycleDone);
    return n;
  }

  testing::TestDb db_;
  FakeHttpServer nitter_;
  FakeLlm llm_;
  std::optional<testsupport::PgBouncer> bouncer_;
  std::vector<Replica> replicas_;  // last: they stop before the pooler and the fakes
  std::string caller_{kUser};
};

TEST_F(Replicas, OneServerRunsTheWorkerCyclesAndAnotherTakesOverWhenItDies) {
  db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
          std::string(kUser) + "', '', 'acme', true, now())");
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartReplica({{"MONITOR_INTERVAL", "1s"}}));
  ServerProcess& leader = *replicas_[0].process;
  ServerProcess& follower = *replicas_[1].process;
  ASSERT_TRUE(leader.WaitForStderr(kLeads)) << leader.Stderr();
  // Several cycles of the leader pass; the follower, asking at each of its ticks, runs none.
  for (int i = 0; i < 600 && Count(leader.Stderr(), kCycle) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(Count(leader.Stderr(), kCycle), 3) << leader.Stderr();
  EXPECT_EQ(Count(follower.Stderr(), kCycle), 0) << follower.Stderr();
  EXPECT_EQ(Count(follower.Stderr(), kLeads), 0);

  // The leader dies without a word; its session ends with it and the follower takes over.
  leader.Signal(SIGKILL);
  leader.WaitExit();
  ASSERT_TRUE(follower.WaitForStderr(kLeads)) << follower.Stderr();
  ASSERT_TRUE(follower.WaitForStderr(kCycle)) << follower.Stderr();
  ASSERT_TRUE(follower.WaitForStderr(kCycleDone)) << follower.Stderr();
}

TEST_F(Replicas, EachMonitoredPageIsFetchedOncePerCycleAndByOneServerOnly) {
  db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
          std::string(kUser) + "', '', 'acme', true, now()), ('" + std::string(kUser) +
          "', 'shipfast', '', true, now())");
  ASSERT_NO_FATAL_FAILURE(StartPooledSet({{"MONITOR_INTERVAL", "1s"}}));
  for (int i = 0; i < 900 && CompletedCycles() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(CompletedCycles(), 2);
  for (Replica& r : replicas_) r.process->Signal(SIGTERM);
  for (Replica& r : replicas_) ASSERT_EQ(r.process->WaitExit(std::chrono::seconds(60)), 0) << r.process->Stderr();

  // Stopping may cut the last cycle between its pages; every other cycle fetched each page once.
  int started = 0, completed = 0, servers_with_cycles = 0;
  for (Replica& r : replicas_) {
    const std::string log = r.process->Stderr();
    started += Count(log, kCycle);
    completed += Count(log, kCycleDone);
    if (Count(log, kCycle) > 0) ++servers_with_cycles;
  }
  EXPECT_EQ(servers_with_cycles, 1);
  EXPECT_LE(started - completed, 1);
  std::map<std::string, int> fetches;
  for (const auto& request : nitter_.requests()) ++fetches[request.target];
  EXPECT_EQ(fetches.size(), 2u);
  for (const auto& [target, n] : fetches) {
    EXPECT_GE(n, completed) << target;
    EXPECT_LE(n, started) << target;
  }
}

TEST_F(Replicas, SharedRateLimitRefusesAFreeUserAfterTenRequestsSpreadOverThreeServers) {
  ASSERT_NO_FATAL_FAILURE(StartPooledSet());
  std::vector<int> statuses;
  for (std::size_t i = 0; i < 12; ++i) statuses.push_back(Call(i % 3, "GET", "/api/v1/users/me/strategies").status);
  std::vector<int> want(10, 200);
  want.insert(want.end(), {429, 429});
  EXPECT_EQ(statuses, want);
}

// A Pro caller makes one request, then the subscription is cancelled: from the next request on the
// bucket holds Free's burst of 10, on every server, without a restart. Returns the statuses of 12
// requests after the cancellation, spread over the running servers.
std::vector<int> StatusesAfterCancelling(testing::TestDb& db, const std::function<HttpResponse(std::size_t)>& call,
                                         std::size_t servers) {
  db.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) + "', 'active', 'Pro')");
  EXPECT_EQ(call(0).status, 200);
  db.Sql("UPDATE subscriptions SET status = 'cancelled'");
  std::vector<int> statuses;
  for (std::size_t i = 0; i < 12; ++i) statuses.push_back(call(i % servers).status);
  return statuses;
}

TEST_F(Replicas, ABucketFollowsTheCallersTierWithoutARestart) {
  std::vector<int> want(10, 200);
  want.insert(want.end(), {429, 429});
  auto call = [this](std::size_t i) { return Call(i, "GET", "/api/v1/users/me/strategies"); };
  {
    SCOPED_TRACE("each server's own buckets");
    ASSERT_NO_FATAL_FAILURE(StartReplica({}));
    EXPECT_EQ(StatusesAfterCancelling(db_, call, 1), want);
  }
  replicas_.clear();
  db_.Sql("DELETE FROM subscriptions");
  {
    SCOPED_TRACE("shared buckets");
    ASSERT_NO_FATAL_FAILURE(StartPooledSet());
    EXPECT_EQ(StatusesAfterCancelling(db_, call, 3), want);
  }
}

// What one pooled server writes, the other pooled one and the direct one read.
TEST_F(Replicas, EveryRouteFamilyAnswersThroughThePooler) {
  ASSERT_NO_FATAL_FAILURE(StartPooledSet({{"MONITOR_INTERVAL", "1s"}}));
  auto registered = testsupport::Fetch(replicas_[0].port, "POST", "/api/v1/users/register",
                                       {{"Content-Type", "application/json"}},
                                       R"({"email":"pooled@example.com","identity":"indie founder"})");
  ASSERT_TRUE(registered);
  caller_ = Data(*registered).value("id", "");
  ASSERT_FALSE(caller_.empty()) << registered->body;
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + caller_ + "', 'active', 'Pro')");

  // Users and product profiles.
  EXPECT_EQ(Data(Call(1, "GET", "/api/v1/users/me")).value("email", ""), "pooled@example.com");
  EXPECT_EQ(Data(Call(0, "PUT", "/api/v1/users/me/preferences", R"({"identity_label":"maker","language_preference":"en"})"))
                .value("identity_label", ""),
            "maker");
  EXPECT_EQ(Data(Call(2, "GET", "/api/v1/users/me")).value("identity_label", ""), "maker");
  EXPECT_EQ(Call(1, "GET", "/api/v1/users/me/product_profiles").status, 404);
  Data(Call(0, "PUT", "/api/v1/users/me/product_profiles", R"({"product_name":"Shipfast","tagline":"Launch in days"})"));
  EXPECT_EQ(Data(Call(1, "GET", "/api/v1/users/me/product_profiles")).value("product_name", ""), "Shipfast");

  // Strategies and monitors.
  const std::string strategy =
      Data(Call(1, "POST", "/api/v1/users/me/strategies", R"({"strategy_key":"contrarian","label":"Contrarian"})"))
          .value("id", "");
  json strategies = Data(Call(0, "GET", "/api/v1/users/me/strategies"));
  ASSERT_EQ(strategies.size(), 1u) << strategies;
  EXPECT_EQ(strategies[0].value("id", ""), strategy);
  const std::string monitor =
      Data(Call(0, "POST", "/api/v1/monitors/competitors", R"({"brand_name":"","x_handle":"acme"})")).value("id", "");
  json monitors = Data(Call(1, "GET", "/api/v1/monitors/competitors"));
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0].value("id", ""), monitor);

  // Replies from the fake model, with the profile saved through the other pooled server in the prompt.
  EXPECT_EQ(Data(Call(2, "GET", "/api/v1/ai/test")).value("status", ""), "Ready (Multi-LLM configured)");
  json generated = Data(Call(1, "POST", "/api/v1/ai/generate", R"({"tweet_content":"Shipping beats polishing"})"));
  EXPECT_EQ(generated["replies"], json::parse(R"([{"content":"42% agree","strategy":"Data-driven"}])")) << generated;
  ASSERT_EQ(llm_.requests().size(), 1u);
  EXPECT_NE(llm_.requests()[0].body.find("Product Context: Shipfast - Launch in days"), std::string::npos);

  // The tweet store, filled by the leader's worker from the monitor created above.
  std::string hot;
  for (int i = 0; i < 240 && hot.find(kTimelineTweet) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    hot = Call(0, "GET", "/api/v1/tweets/hot").body;
  }
  EXPECT_NE(hot.find(kTimelineTweet), std::string::npos) << hot;
  EXPECT_NE(Call(1, "GET", "/api/v1/tweets/search?keyword=shipped").body.find(kTimelineTweet), std::string::npos);

  // Copied replies, their performance and the learned style.
  EXPECT_EQ(Data(Call(0, "POST", "/api/v1/replies/record",
                      R"({"tweet_id":"1765000000000000001","strategy_type":"Contrarian","content":"Not so fast"})"))
                .value("message", ""),
            "Reply recorded successfully");
  HttpResponse replies = Call(1, "GET", "/api/v1/replies", {}, {{"X-User-ID", caller_}});
  EXPECT_EQ(replies.status, 200);
  EXPECT_NE(replies.body.find("\"content\":\"Not so fast\""), std::string::npos) << replies.body;
  json performance = Data(Call(0, "GET", "/api/v1/replies/performance"));
  ASSERT_EQ(performance["strategies"].size(), 1u) << performance;
  EXPECT_EQ(performance["strategies"][0].value("replies_copied", 0), 1) << performance;
  EXPECT_EQ(Call(1, "GET", "/api/v1/users/me/style").status, 404);

  // Deletes, seen by the other pooled server.
  EXPECT_EQ(Data(Call(1, "DELETE", "/api/v1/users/me/strategies/" + strategy)).value("status", ""), "deleted");
  EXPECT_EQ(Data(Call(0, "GET", "/api/v1/users/me/strategies")), json::array());
  EXPECT_EQ(Data(Call(0, "DELETE", "/api/v1/monitors/competitors/" + monitor)).value("status", ""), "deleted");
  EXPECT_EQ(Data(Call(1, "GET", "/api/v1/monitors/competitors")), json::array());

  // No statement met another client's on a pooled server connection.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string log = replicas_[i].process->Stdout() + replicas_[i].process->Stderr();
    EXPECT_EQ(log.find("prepared statement"), std::string::npos) << log;
  }
}

}  // namespace
