// The tweet store and reply-record routes, and the monitor worker, through the built full server.


#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/fake_x_api.hpp"
#include "support/http_client.hpp"
#include "support/nitter_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "collection-test-secret";
constexpr std::string_view kUser = "9a3f1c2e-7b64-4d0a-8e15-2c9b7d6e5f40";
// Sorts before kUser ("1c2d" against "9a3f"); the expected fetch order in the monitor cycle test
// depends on this.
constexpr std::string_view kOther = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Owns the database, the fake Nitter and the server process of one test. The server is not started
// by the fixture itself, so that each test can choose its environment and fill the database first.
class CollectionThroughServer : public ::testing::Test {
 protected:
  // Gives both users an active Pro subscription, launches the server on a free port and returns
  // once it serves.
  void Start(const std::map<std::string, std::string>& extra_env = {}) {
    port_ = testsupport::FreePort();
    for (auto id : {kUser, kOther}) {
      db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(id) + "', 'active', 'Pro')");
    }
    std::map<std::string, std::string> env = {{"DATABASE_URL", db_.url()},
                                              {"SERVER_PORT", std::to_string(port_)},
                                              {"JWT_SECRET", std::string(kSecret)},
                                              {"NITTER_BASE_URL", nitter_.url()},
                                              {"MONITOR_INTERVAL", "1h"}};
    // insert keeps keys that are already present, so extra_env can add variables but not replace
    // the five above: a MONITOR_INTERVAL passed in would leave 1h in force.
    env.insert(extra_env.begin(), extra_env.end());
    server_.emplace(ServerProcess::Options{.binary = SERVER_BINARY, .env = std::move(env)});
    ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
  }

  std::optional<testsupport::HttpResponse> Call(std::string_view method, std::string_view target,
                                                std::vector<std::pair<std::string, std::string>> headers = {},
                                                std::string_view body = {}) {
    // headers is the function's own copy, so adding the token does not change the caller's list.
    // The token is for kUser, whatever X-User-ID a test sends along.
    headers.emplace_back("Authorization", testsupport::BearerFor(kUser, kSecret));
    return testsupport::Fetch(port_, method, target, headers, body);
  }

  testing::TestDb db_;
  FakeHttpServer nitter_;
  int port_ = 0;
  // Empty until Start. Being declared last, it is destroyed first, before the database and the
  // fake Nitter that the server uses.
  std::optional<ServerProcess> server_;
};

TEST_F(CollectionThroughServer, RecordsAndListsReplies) {
  Start();
  auto recorded = Call("POST", "/api/v1/replies/record", {},
                       R"({"tweet_id":"1765000000000000001","strategy_type":"Contrarian","content":"Not so fast"})");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->status, 200);
  EXPECT_EQ(recorded->body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"message\":\"Reply recorded successfully\"}}\n");

  auto mine = Call("GET", "/api/v1/replies", {{"X-User-ID", std::string(kUser)}});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(mine->Header("Content-Type"), "application/json");
  // The recorded request named neither a status nor a language, so "copied" and "en" are values
  // the server filled in.
  EXPECT_NE(mine->body.find("\"status\":\"copied\""), std::string::npos);
  EXPECT_NE(mine->body.find("\"language\":\"en\""), std::string::npos);
  EXPECT_EQ(mine->body.back(), '\n');

  // The placeholder made for the unknown post holds the reply's text: no listing shows it.
  for (std::string_view target : {"/api/v1/tweets/hot", "/api/v1/tweets/search", "/api/v1/tweets/search?keyword=fast"}) {
    // The keyword "fast" occurs in the reply text "Not so fast", so that search would find the
    // placeholder if it were listed.
    auto listed = Call("GET", target);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, "[]\n") << target;
  }

  // The token is valid in all three cases; what fails is the header: left out, naming another
  // user, or not a UUID.
  for (const std::string& header : {std::string(), std::string(kOther), std::string("not-a-uuid")}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!header.empty()) headers.emplace_back("X-User-ID", header);
    auto refused = Call("GET", "/api/v1/replies", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << header;
    EXPECT_EQ(refused->body, "Unauthorized\n") << header;
    EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(CollectionThroughServer, MonitorWorkerFillsTheTweetStore) {
  // Set before Start, since the worker may ask for /acme as soon as the server runs.
  nitter_.SetHandler([](const testsupport::RecordedRequest& r) {
    if (r.Path() == "/acme") return FakeResponse::Text(200, testsupport::NitterFixture("timeline.html"), "text/html; charset=utf-8");
    return FakeResponse::Text(404, "not found");
  });
  db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
          std::string(kUser) + "', '', 'acme', true, now())");
  // The lambda is called on the spot, so empty holds the response. The keyword matches nothing, so
  // the answer is [] whether or not the worker has stored its tweets by then.
  auto empty = [&] {
    Start();
    return Call("GET", "/api/v1/tweets/search?keyword=zzzz-nothing");
  }();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "[]\n");

  // The worker runs alongside the requests, so the hot list is read only after this line appears.
  // The text stops before the counts and matches whatever their values.
  ASSERT_TRUE(server_->WaitForStderr("[MonitorWorker] Successfully Upserted ")) << server_->Stderr();
  auto requests = nitter_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/acme");
  EXPECT_NE(server_->Stderr().find("[MonitorWorker] Scraping timeline for account @acme"), std::string::npos);

  auto hot = Call("GET", "/api/v1/tweets/hot");
  ASSERT_TRUE(hot);
  EXPECT_EQ(hot->status, 200);
  EXPECT_NE(hot->body.find("\"x_tweet_id\":\"1765000000000000001\""), std::string::npos) << hot->body;

  // %40 is an encoded @. The store holds tweets by now, so an empty list shows that the handle
  // filter works.
  auto by_handle = Call("GET", "/api/v1/tweets/search?handle=%40nobody");
  ASSERT_TRUE(by_handle);
  EXPECT_EQ(by_handle->body, "[]\n");
}

TEST_F(CollectionThroughServer, WithTheXSourceTheMonitorWorkerReadsXsApiAndCountsItsReads) {
  // The fake is built with the same token that the server gets in X_BEARER_TOKEN below.
  testsupport::FakeXApi x("integration-bearer");
  x.AddUser({.id = "2244994945", .username = "acme", .name = "Acme"});
  // author_id repeats the id of the user added above, which ties the post to acme.
  x.AddPost({.id = "1874000000000000001", .author_id = "2244994945", .text = "Acme ships", .likes = 40, .retweets = 3,
             .replies = 2});
  db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
          std::string(kUser) + "', '', 'acme', true, now())");
  const int metrics_port = testsupport::FreePort();
  Start({{"COLLECTOR_SOURCE", "x"},
         {"X_BEARER_TOKEN", "integration-bearer"},
         {"X_API_BASE_URL", x.BaseUrl() + "/"},
         {"METRICS_PORT", std::to_string(metrics_port)}});
  ASSERT_TRUE(server_->WaitForStderr("[MonitorWorker] Successfully Upserted 1/1 tweets")) << server_->Stderr();
  // With the x source chosen, the Nitter address is still configured but must get no request.
  EXPECT_TRUE(nitter_.requests().empty());

  auto hot = Call("GET", "/api/v1/tweets/hot");
  ASSERT_TRUE(hot);
  EXPECT_NE(hot->body.find("\"x_tweet_id\":\"1874000000000000001\""), std::string::npos) << hot->body;

  auto metrics = testsupport::Fetch(metrics_port, "GET", "/metrics", {}, {});
  ASSERT_TRUE(metrics);
  // One account with one post makes one page and one post read. The closing newline is part of
  // each sample, so a value of 10 would not pass for 1.
  for (std::string_view sample : {"reply_assistant_source_pages_total{worker=\"monitor\",source=\"x\"} 1\n",
                                  "reply_assistant_source_posts_read_total{worker=\"monitor\",source=\"x\"} 1\n",
                                  "reply_assistant_source_instance_pages_total{worker=\"monitor\",source=\"x\","
                                  "instance=\"api\"} 1\n",
                                  "reply_assistant_breaker_state{breaker=\"x_api_monitor\",state=\"closed\"} 1\n"}) {
    EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample << metrics->body;
  }
}

TEST_F(CollectionThroughServer, MonitorCycleIsFairSharesPagesAndRefusesHostilePages) {
  FakeHttpServer elsewhere;
  // Builds 600 nested elements that are never closed, with a tweet in the innermost one. Its text,
  // "deep", is what the search at the end looks for.
  std::string deep = "<!DOCTYPE html><html><body><div class=\"timeline\">";
  for (int i = 0; i < 600; ++i) deep += "<div class=\"timeline-item\">";
  deep += "<a class=\"tweet-link\" href=\"/x/status/1#m\"></a><div class=\"tweet-content\">deep</div>";
  nitter_.SetHandler([&](const testsupport::RecordedRequest& r) {
    // Sends the worker to a second server, whose request count later shows whether the redirect
    // was followed.
    if (r.Path() == "/away") return FakeResponse::Redirect(302, elsewhere.url() + "/away");
    if (r.Path() == "/deep") return FakeResponse::Text(200, deep, "text/html; charset=utf-8");
    return FakeResponse::Text(200, testsupport::NitterFixture("timeline_end.html"), "text/html; charset=utf-8");
  });
  // Both users watch @shared; each has three monitors, oldest first.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> monitors = {
      {kUser, {"shared", "u2", "deep"}}, {kOther, {"shared", "o2", "away"}}};
  for (const auto& [user, handles] : monitors) {
    for (std::size_t i = 0; i < handles.size(); ++i) {
      // The index becomes the seconds of created_at, so the ages are fixed: for kUser, shared gets
      // 00, u2 gets 01 and deep gets 02. This works for up to ten handles, as the seconds have one
      // variable digit.
      db_.Sql("INSERT INTO competitor_monitors (user_id, brand_name, x_handle, is_active, created_at) VALUES ('" +
              std::string(user) + "', '" + handles[i] + "', '" + handles[i] + "', true, '2024-01-01T00:00:0" +
              std::to_string(i) +
              "Z')");
    }
  }
  Start({{"NITTER_PAUSES", "off"}});
  // The request list is complete only once the cycle has ended, and the 1h interval keeps a second
  // cycle from adding to it.
  ASSERT_TRUE(server_->WaitForStderr("[MonitorWorker] Scrape cycle completed.")) << server_->Stderr();

  std::vector<std::string> targets;
  // Six monitors make five requests, because both users' first turn is the same page.
  for (const auto& r : nitter_.requests()) targets.push_back(r.target);
  // In turns, users in id order (kOther first): the shared page once, then each user's second, then third.
  EXPECT_EQ(targets, (std::vector<std::string>{"/shared", "/o2", "/u2", "/away", "/deep"}));
  // Zero means that the redirect was refused before it was followed, not after the other server
  // had answered.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  const std::string log = server_->Stderr();
  // /deep is requested after /away has failed, so one bad page does not end the cycle.
  EXPECT_NE(log.find("[MonitorWorker] Error scraping " + nitter_.url() + "/away: scraper redirect leaves the instance"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[MonitorWorker] Error scraping " + nitter_.url() + "/deep: nitter error page (nested too deep)"),
            std::string::npos)
      << log;
  auto listed = Call("GET", "/api/v1/tweets/search?keyword=deep");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "[]\n");
}

// With a hot standby set, the tweet listings read there while records still go to the primary.
TEST_F(CollectionThroughServer, TweetListingsReadTheStandby) {
  // A separate database, not a real replica: each side holds a tweet the other lacks, so the id in
  // an answer tells which one was read.
  testing::TestDb standby;
  const std::string insert = "INSERT INTO tweets (x_tweet_id, author_handle, content, heat_score) VALUES ";
  standby.Sql(insert + "('1765000000000000077', 'acme', 'on the standby', 9)");
  db_.Sql(insert + "('1765000000000000088', 'acme', 'on the primary', 9)");
  Start({{"DATABASE_READ_URL", standby.url()}});
  for (std::string_view target : {"/api/v1/tweets/hot", "/api/v1/tweets/search?handle=acme"}) {
    auto listed = Call("GET", target);
    ASSERT_TRUE(listed) << target;
    EXPECT_EQ(listed->status, 200) << target;
    EXPECT_NE(listed->body.find("1765000000000000077"), std::string::npos) << target << ": " << listed->body;
    EXPECT_EQ(listed->body.find("1765000000000000088"), std::string::npos) << target << ": " << listed->body;
  }
  auto recorded = Call("POST", "/api/v1/replies/record", {},
                       R"({"tweet_id":"1765000000000000099","strategy_type":"Contrarian","content":"Not so fast"})");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->status, 200);
  // Counted directly in the primary, which shows that the record was written there even though
  // listings read the other database.
  EXPECT_EQ(db_.Value("SELECT count(*) FROM generated_replies"), "1");
}

}  // namespace
