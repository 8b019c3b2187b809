// Both workers reading from X's API v2 (a fake on 127.0.0.1) instead of Nitter.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repository/records_db.hpp"
#include "scraper/source.hpp"
#include "support/fake_llm.hpp"
#include "support/fake_x_api.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"
#include "worker/monitor_worker.hpp"
#include "worker/performance_worker.hpp"

namespace worker {
namespace {

using platform::Context;
using platform::Uuid;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeLlm;
using testsupport::FakeXApi;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

std::unique_ptr<scraper::XSource> SourceAt(const FakeXApi& x, std::size_t reads_per_cycle,
                                           std::string token = "test-bearer") {
  scraper::XSourceOptions o;
  o.client.bearer_token = std::move(token);
  o.client.base_url = x.BaseUrl();
  o.max_reads_per_cycle = reads_per_cycle;
  return std::make_unique<scraper::XSource>(std::move(o));
}

Uuid UserNo(int n) {
  return Uuid::Parse(fmt::format("8ba7b810-9dad-11d1-80b4-{:012}", n)).value();
}

class XMonitorTest : public ::testing::Test {
 protected:
  void AddMonitor(int user, std::string brand, std::string handle) {
    model::CompetitorMonitor m;
    m.user_id = UserNo(user);
    m.brand_name = std::move(brand);
    m.x_handle = std::move(handle);
    ASSERT_TRUE(monitors.Create(Context::Background(), m).ok());
  }

  // The requests sent to an endpoint, by path and query.
  std::vector<std::string> Sent(std::string_view endpoint) {
    std::vector<std::string> sent;
    for (const RecordedRequest& r : x.requests()) {
      if (FakeXApi::EndpointOf(r) == endpoint) sent.push_back(r.Path());
    }
    return sent;
  }

  std::vector<model::Tweet> StoredTweets() {
    auto rows = repository::List<model::Tweet>(db.pool(), Context::Background(), "ORDER BY x_tweet_id", {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? rows.value() : std::vector<model::Tweet>{};
  }

  ::testing::TestDb db;
  repository::CompetitorMonitorRepository monitors{db.pool()};
  repository::TweetRepository tweets{db.pool()};
  FakeXApi x;
  LogCapture logs{"[MonitorWorker]"};
};

TEST_F(XMonitorTest, EachMonitorKindStoresItsPostsWithMetricsAndHeat) {
  x.AddUser({.id = "100", .username = "acme", .name = "Acme"});
  x.AddUser({.id = "200", .username = "rival", .name = "Rival"});
  x.AddPost({.id = "18740000000000000001", .author_id = "100", .text = "Acme launches rockets", .likes = 5,
             .retweets = 1, .replies = 2});
  x.AddPost({.id = "18740000000000000002", .author_id = "200", .text = "Rocket fuel OR nothing", .likes = 7});
  AddMonitor(1, "acme", "acme");            // the account's posts
  AddMonitor(2, "rocket fuel OR", "");      // a search: OR is text inside the phrase
  AddMonitor(3, "launches", "acme");        // a search within the account
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100));

  worker.runCycle(Context::Background());
  worker.runCycle(Context::Background());

  auto stored = StoredTweets();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].x_tweet_id, "18740000000000000001");  // beyond 64 bits, kept as text
  EXPECT_EQ(stored[0].author_handle, "@acme");
  EXPECT_EQ(stored[0].content, "Acme launches rockets");
  EXPECT_EQ(stored[0].like_count, 5);
  EXPECT_EQ(stored[0].retweet_count, 1);
  EXPECT_EQ(stored[0].reply_count, 2);
  EXPECT_DOUBLE_EQ(stored[0].heat_score, 5 + 2 * 1 + 3 * 2);
  EXPECT_EQ(stored[1].author_handle, "@rival");
  EXPECT_DOUBLE_EQ(stored[1].heat_score, 7);

  // The id of @acme is looked up once and kept; each cycle reads its timeline and both searches.
  EXPECT_EQ(Sent("users/by/username").size(), 1u);
  EXPECT_THAT(Sent("users/tweets"), ElementsAre("/2/users/100/tweets", "/2/users/100/tweets"));
  std::vector<std::string> queries;
  for (const RecordedRequest& r : x.requests()) {
    if (FakeXApi::EndpointOf(r) == "tweets/search/recent") queries.push_back(r.Query());
  }
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_THAT(queries[0], HasSubstr("query=%22rocket+fuel+OR%22+-is%3Aretweet"));
  EXPECT_THAT(queries[1], HasSubstr("query=from%3Aacme+%22launches%22+-is%3Aretweet"));
  EXPECT_EQ(worker.source().counters().pages.load(), 6u);
  EXPECT_EQ(worker.source().counters().posts_read.load(), 6u);
  EXPECT_EQ(worker.stats().errors.value(), 0u);
}

TEST_F(XMonitorTest, TheReadBudgetIsSharedAcrossUsersAndTheNextCycleResumesWithThoseNotReached) {
  for (int user = 1; user <= 3; ++user) {
    const std::string id = std::to_string(user);
    x.AddUser({.id = id, .username = "a" + id, .name = "A" + id});
    for (int n = 0; n < 5; ++n) {
      x.AddPost({.id = fmt::format("{}00{}", user, n), .author_id = id, .text = "post " + std::to_string(n)});
    }
    AddMonitor(user, "a" + id, "a" + id);
  }
  // Five posts per account: a budget of ten serves two users a cycle.
  MonitorWorker worker(monitors, tweets, SourceAt(x, 10));

  for (int cycle = 0; cycle < 3; ++cycle) worker.runCycle(Context::Background());

  EXPECT_THAT(Sent("users/tweets"), ElementsAre("/2/users/1/tweets", "/2/users/2/tweets",  // then a3 waits
                                                 "/2/users/3/tweets", "/2/users/1/tweets",  // then a2 waits
                                                 "/2/users/2/tweets", "/2/users/3/tweets"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Cycle stopped at X posts of @a3: read budget of 10 posts for this cycle "
                       "spent; the next cycle resumes there"),
            1u);
  EXPECT_EQ(worker.stats().errors.value(), 0u) << "a spent budget is no failure";
  EXPECT_EQ(StoredTweets().size(), 15u);
}

TEST_F(XMonitorTest, AWrongTokenStopsEachCycleWithOneLineAndOpensTheBreaker) {
  AddMonitor(1, "alpha", "");
  AddMonitor(2, "beta", "");
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100, "wrong-token"));

  for (int cycle = 1; cycle <= 3; ++cycle) {
    worker.runCycle(Context::Background());
    EXPECT_EQ(x.requests().size(), static_cast<std::size_t>(cycle)) << "one request a cycle, then it stops";
  }
  EXPECT_THAT(worker.breaker_states(), ElementsAre(platform::BreakerState::kOpen));
  // Open: the next cycle sends nothing.
  worker.runCycle(Context::Background());
  EXPECT_EQ(x.requests().size(), 3u);

  std::size_t refused = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("Cycle stopped at") == std::string::npos) continue;
    if (line.find(scraper::ErrXUnauthorized) != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Cycle stopped at X search \"alpha\" -is:retweet: x api: circuit breaker is "
                       "open; the next cycle resumes there"),
            1u);
  EXPECT_EQ(worker.stats().errors.value(), 4u);
  EXPECT_TRUE(StoredTweets().empty());
}

TEST_F(XMonitorTest, AnExhaustedEndpointIsNotCalledBeforeItsReset) {
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + std::chrono::minutes(15)).time_since_epoch())
                         .count();
  x.SetRateLimit("tweets/search/recent", 450, 1, reset);
  AddMonitor(1, "alpha", "");
  AddMonitor(2, "beta", "");
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100));

  worker.runCycle(Context::Background());
  worker.runCycle(Context::Background());

  // The first answer said none was left: nothing more goes to the endpoint before its reset.
  EXPECT_EQ(Sent("tweets/search/recent").size(), 1u);
  std::size_t stops = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("Cycle stopped at X search \"beta\"") != std::string::npos &&
        line.find(scraper::ErrXRateLimited) != std::string::npos)
      ++stops;
  }
  EXPECT_EQ(stops, 2u);
}

TEST(XPerformance, ARecordedReplyIsFoundInItsConversationAndAViralOnesStyleLearned) {
  ::testing::TestDb db;
  repository::ReplyRepository replies{db.pool()};
  FakeXApi x;
  FakeLlm llm;
  service::AIServiceConfig ai_config;
  ai_config.openai_api_key = "sk-test";
  ai_config.openai_base_url = llm.OpenAIBase();
  auto ai = service::NewAIService(ai_config);
  const Uuid user = UserNo(1);
  const std::string kReply = "Congrats on the launch, this looks great!";

  x.AddUser({.id = "100", .username = "acme", .name = "Acme"});
  x.AddUser({.id = "300", .username = "me", .name = "Me"});
  x.AddPost({.id = "18740000000000000010", .author_id = "100", .text = "We launched",
             .conversation_id = "18740000000000000010"});
  x.AddPost({.id = "18740000000000000011", .author_id = "300", .text = kReply, .likes = 12, .replies = 3,
             .conversation_id = "18740000000000000010"});
  model::Tweet post{.x_tweet_id = "18740000000000000010", .content = "We launched"};
  ASSERT_TRUE(replies.UpsertDummyTweet(Context::Background(), post).ok());
  model::GeneratedReply reply{
      .user_id = user, .tweet_id = post.id, .strategy_type = "Supportive", .content = kReply, .status = "copied"};
  ASSERT_TRUE(replies.CreateGeneratedReply(Context::Background(), reply).ok());
  db.Sql("UPDATE generated_replies SET created_at = now() - interval '25 hours' WHERE id = '" + reply.id.String() +
         "'");
  llm.Push("openai", FakeLlm::Answer("openai", "Short punchy sentences."));
  PerformanceWorker worker(replies, *ai, SourceAt(x, 100));

  worker.runCycle(Context::Background());
  worker.runCycle(Context::Background());  // checked once: nothing more is read

  auto sent = x.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].Query(), HasSubstr("query=conversation_id%3A18740000000000000010"));
  auto rows = repository::List<model::ReplyPerformance>(db.pool(), Context::Background(), "", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].reply_id, reply.id);
  EXPECT_EQ((*rows)[0].like_count_increase, 12);
  EXPECT_EQ((*rows)[0].reply_count_increase, 3);
  EXPECT_EQ(db.Value("SELECT tone_preference FROM user_style_profiles WHERE user_id = '" + user.String() + "'"),
            "Short punchy sentences.");
}

}  // namespace
}  // namespace worker
