// A database that goes silent (a partition: connections stay open, nothing answers, nothing resets)
// and comes back, in front of the built server: while it is silent, requests that read it get their
// database-failure answer at the statement limit and /health answers; once it is back and the old
// connections are gone, the same requests succeed without a restart.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/silent_proxy.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::Fetch;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "database-outage-secret";
constexpr int kUsers = 21;

std::string UserId(int i) {
  std::string n = std::to_string(i);
  return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
}

TEST(DatabaseOutage, RequestsFailAtTheLimitWhileItIsSilentAndSucceedOnceItIsBack) {
  testing::TestDb db;
  db.Sql("INSERT INTO users (id, email) SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, "
         "'u' || i || '@example.com' FROM generate_series(1, " + std::to_string(kUsers) + ") i");
  testsupport::SilentProxy proxy(db.url());
  int port = testsupport::FreePort();
  ServerProcess server(ServerProcess::Options{.env = {{"DATABASE_URL", proxy.conninfo()},
                                                      {"DATABASE_DIRECT_URL", db.url()},
                                                      {"DB_STATEMENT_TIMEOUT", "1s"},
                                                      {"JWT_SECRET", std::string(kSecret)},
                                                      {"SERVER_PORT", std::to_string(port)},
                                                      {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                                                      {"MONITOR_INTERVAL", "1h"}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  // Each user has a bucket of its own: the requests at once are not refused by the rate limit.
  auto me = [&](int user) {
    return Fetch(port, "GET", "/api/v1/users/me", {{"Authorization", testsupport::BearerFor(UserId(user), kSecret)}});
  };
  auto expect_found = [&](int user) {
    std::optional<HttpResponse> r = me(user);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  expect_found(1);

  proxy.GoSilent();
  std::vector<std::optional<HttpResponse>> answers(kUsers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUsers; ++i) clients.emplace_back([&, i] { answers[i] = me(i + 1); });
  std::optional<HttpResponse> health = Fetch(port, "GET", "/health");
  for (auto& c : clients) c.join();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]) << "no answer within the client's time-out";
    EXPECT_EQ(answers[i]->status, 404) << answers[i]->body;
    EXPECT_EQ(nlohmann::json::parse(answers[i]->body)["code"], 4004);
  }

  proxy.Restore();
  for (int user : {1, 2, kUsers}) expect_found(user);
}

}  // namespace
