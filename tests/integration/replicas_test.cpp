// Several servers on one database, as replicas behind a load balancer run.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/nitter_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::ServerProcess;

constexpr std::string_view kUser = "9a3f1c2e-7b64-4d0a-8e15-2c9b7d6e5f40";
constexpr std::string_view kLeads = "[MonitorWorker] This server now leads the cycles";
constexpr std::string_view kCycle = "[MonitorWorker] Starting scrape cycle...";

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Replicas, OneServerRunsTheWorkerCyclesAndAnotherTakesOverWhenItDies) {
  testing::TestDb db;
  FakeHttpServer nitter;
  nitter.SetHandler([](const testsupport::RecordedRequest& r) {
    if (r.Path() == "/acme") return FakeResponse::Text(200, testsupport::NitterFixture("timeline.html"), "text/html; charset=utf-8");
    return FakeResponse::Text(404, "not found");
  });
  db.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
         std::string(kUser) + "', '', 'acme', true, now())");

  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < 2; ++i) {
    int port = testsupport::FreePort();
    servers.push_back(std::make_unique<ServerProcess>(ServerProcess::Options{
        .binary = SERVER_BINARY,
        .env = {{"DATABASE_URL", db.url()},
                {"SERVER_PORT", std::to_string(port)},
                {"JWT_SECRET", "replicas-test-secret"},
                {"NITTER_BASE_URL", nitter.url()},
                {"MONITOR_INTERVAL", "1s"},
                {"PERFORMANCE_INTERVAL", "1h"}}}));
    ASSERT_TRUE(servers.back()->WaitUntilServing(port)) << servers.back()->Stderr();
  }
  ServerProcess* leader = servers[0].get();
  ServerProcess* follower = servers[1].get();
  ASSERT_TRUE(leader->WaitForStderr(kLeads)) << leader->Stderr();
  // Several cycles of the leader pass; the follower, asking at each of its ticks, runs none.
  for (int i = 0; i < 600 && Count(leader->Stderr(), kCycle) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(Count(leader->Stderr(), kCycle), 3) << leader->Stderr();
  EXPECT_EQ(Count(follower->Stderr(), kCycle), 0) << follower->Stderr();
  EXPECT_EQ(Count(follower->Stderr(), kLeads), 0);

  // The leader dies without a word; its session ends with it and the follower takes over.
  leader->Signal(SIGKILL);
  leader->WaitExit();
  ASSERT_TRUE(follower->WaitForStderr(kLeads)) << follower->Stderr();
  ASSERT_TRUE(follower->WaitForStderr(kCycle)) << follower->Stderr();
  ASSERT_TRUE(follower->WaitForStderr("[MonitorWorker] Scrape cycle completed.")) << follower->Stderr();
}

TEST(Replicas, SharedRateLimitRefusesAFreeUserAfterTenRequestsSpreadOverThreeServers) {
  testing::TestDb db;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(testsupport::FreePort());
    servers.push_back(std::make_unique<ServerProcess>(ServerProcess::Options{
        .binary = SERVER_BINARY,
        .env = {{"DATABASE_URL", db.url()},
                {"SERVER_PORT", std::to_string(ports.back())},
                {"JWT_SECRET", "replicas-test-secret"},
                {"RATE_LIMIT_STORE", "postgres"},
                {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                {"MONITOR_INTERVAL", "1h"}}}));
    ASSERT_TRUE(servers.back()->WaitUntilServing(ports.back())) << servers.back()->Stderr();
  }
  std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", testsupport::BearerFor(kUser, "replicas-test-secret")}};
  std::vector<int> statuses;
  for (int i = 0; i < 12; ++i) {
    auto r = testsupport::Fetch(ports[i % 3], "GET", "/api/v1/users/me/strategies", auth);
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
  }
  std::vector<int> want(10, 200);
  want.insert(want.end(), {429, 429});
  EXPECT_EQ(statuses, want);
}

}  // namespace
