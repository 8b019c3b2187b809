// Both workers reading from X's API v2 (a fake on 127.0.0.1) instead of Nitter.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// Builds a source that talks to the fake `x`. `reads_per_cycle` is a budget counted in posts, not
// requests. `adjust` runs last, so it can override anything set here, and before the options are
// moved into the source, so a clock it installs is there from the first request.
std::unique_ptr<scraper::XSource> SourceAt(const FakeXApi& x, std::size_t reads_per_cycle,
                                           std::string token = "test-bearer",
                                           const std::function<void(scraper::XSourceOptions&)>& adjust = {}) {
  scraper::XSourceOptions o;
  o.client.bearer_token = std::move(token);
  o.client.base_url = x.BaseUrl();
  o.max_reads_per_cycle = reads_per_cycle;
  if (adjust) adjust(o);
  return std::make_unique<scraper::XSource>(std::move(o));
}

using TimePoint = std::chrono::system_clock::time_point;

TimePoint AtUnix(std::int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

// Drops fractions of a second; for the whole seconds that AtUnix makes, the round trip is exact.
std::int64_t UnixOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A clock that stands still but for the source's waits for a reset, each of which moves it to the
// instant waited for; the fake's windows read it too.
struct WaitClock {
  // The rate-limit cases give their resets as offsets from this instant, so an expected wait is an
  // exact number such as kStart + 40.
  static constexpr std::int64_t kStart = 1798000000;

  // The fake holds a pointer to this clock from here on, so requests may reach it only while the
  // clock lives.
  explicit WaitClock(FakeXApi& x) {
    x.SetClock([this] { return now.load(); });
  }
  // Makes the source run on this clock. Its sleep returns true at once, after noting the instant
  // and moving `now` there; without the move the fake, which reads the same clock, would still see
  // the used-up window when the request is repeated. The options keep `this`, so the clock must
  // outlive the source built from them.
  void Install(scraper::XSourceOptions& o) {
    o.client.now = [this] { return AtUnix(now.load()); };
    o.client.sleep_until = [this](TimePoint until, const std::stop_token&) {
      waits.push_back(UnixOf(until));
      now = UnixOf(until);
      return true;
    };
  }

  std::atomic<std::int64_t> now{kStart};
  std::vector<std::int64_t> waits;  // Unix seconds waited until
};

Uuid UserNo(int n) {
  // The number fills the last group of the UUID, zero-padded to 12 digits: 1 gives
  // ...000000000001. The same `n` names the same user again; a number of more than 12 digits would
  // not parse.
  return Uuid::Parse(fmt::format("8ba7b810-9dad-11d1-80b4-{:012}", n)).value();
}

class XMonitorTest : public ::testing::Test {
 protected:
  // The two names together choose what is read: an empty handle gives a search for the brand as a
  // phrase, a handle equal to the brand gives that account's timeline, and a handle with another
  // brand gives a search for the phrase within the account. A failed ASSERT here ends only this
  // helper, not the test that called it.
  void AddMonitor(int user, std::string brand, std::string handle) {
    model::CompetitorMonitor m;
    m.user_id = UserNo(user);
    m.brand_name = std::move(brand);
    m.x_handle = std::move(handle);
    ASSERT_TRUE(monitors.Create(Context::Background(), m).ok());
  }

  // The requests sent to an endpoint, by path and query.
  std::vector<std::string> Sent(std::string_view endpoint) {
    // The fake's request list grows over the whole test, so a test that wants the count of a
    // single cycle has to subtract what was there before it.
    std::vector<std::string> sent;
    for (const RecordedRequest& r : x.requests()) {
      if (FakeXApi::EndpointOf(r) == endpoint) sent.push_back(r.Path());
    }
    return sent;
  }

  std::vector<model::Tweet> StoredTweets() {
    // Sorted by post id, so tests can address rows by index. A failed read is reported and gives
    // an empty list, which the callers' size checks then catch.
    auto rows = repository::List<model::Tweet>(db.pool(), Context::Background(), "ORDER BY x_tweet_id", {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? rows.value() : std::vector<model::Tweet>{};
  }

  ::testing::TestDb db;
  // The repositories work on the pool of `db`, so they are declared after it: members are
  // destroyed in reverse order, and the pool must go last.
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
  // The second cycle reads the same posts again. Together with the first post matching both the
  // timeline and the search within @acme, this shows that a post met several times still has one
  // row.
  worker.runCycle(Context::Background());

  auto stored = StoredTweets();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].x_tweet_id, "18740000000000000001");  // beyond 64 bits, kept as text
  EXPECT_EQ(stored[0].author_handle, "@acme");
  EXPECT_EQ(stored[0].content, "Acme launches rockets");
  EXPECT_EQ(stored[0].like_count, 5);
  EXPECT_EQ(stored[0].retweet_count, 1);
  EXPECT_EQ(stored[0].reply_count, 2);
  // Likes count once, retweets twice and replies three times: 5 + 2 + 6 = 13.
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
  // Two searches in each of two cycles; within a cycle user 2's comes before user 3's, which fixes
  // the indexes below.
  ASSERT_EQ(queries.size(), 4u);
  // The OR sits inside the encoded quotes (%22), so it is part of the phrase, while -is:retweet
  // stands outside them and works as an operator.
  EXPECT_THAT(queries[0], HasSubstr("query=%22rocket+fuel+OR%22+-is%3Aretweet"));
  EXPECT_THAT(queries[1], HasSubstr("query=from%3Aacme+%22launches%22+-is%3Aretweet"));
  // Three reads a cycle, each one page with one post, make 6 and 6 over two cycles. The lookup of
  // @acme's id is a seventh request but counts as neither a page nor a post read.
  EXPECT_EQ(worker.source().counters().pages.load(), 6u);
  EXPECT_EQ(worker.source().counters().posts_read.load(), 6u);
  EXPECT_EQ(worker.stats().errors.value(), 0u);
}

TEST_F(XMonitorTest, TheReadBudgetIsSharedAcrossUsersAndTheNextCycleResumesWithThoseNotReached) {
  for (int user = 1; user <= 3; ++user) {
    const std::string id = std::to_string(user);
    x.AddUser({.id = id, .username = "a" + id, .name = "A" + id});
    for (int n = 0; n < 5; ++n) {
      // User 1 gets the ids 1000 to 1004, user 2 gets 2000 to 2004, and so on, so no two accounts
      // share a post.
      x.AddPost({.id = fmt::format("{}00{}", user, n), .author_id = id, .text = "post " + std::to_string(n)});
    }
    AddMonitor(user, "a" + id, "a" + id);
  }
  // Five posts per account: a budget of ten serves two users a cycle.
  MonitorWorker worker(monitors, tweets, SourceAt(x, 10));

  // Cycle 1 reads a1 and a2, which spends 10, and stops at a3. Cycle 2 reads a3 and ends the pass,
  // although 5 reads are left: it does not go round to a1 again. Cycle 3 starts over and stops at
  // a3 once more. Hence two stop lines and one completed line.
  for (int cycle = 0; cycle < 3; ++cycle) worker.runCycle(Context::Background());

  EXPECT_THAT(Sent("users/tweets"), ElementsAre("/2/users/1/tweets", "/2/users/2/tweets",  // then a3 waits
                                                 "/2/users/3/tweets",                       // the pass ends
                                                 "/2/users/1/tweets", "/2/users/2/tweets"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Cycle stopped at X posts of @a3: read budget of 10 posts for this cycle "
                       "spent; the next cycle resumes there"),
            2u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 1u);
  EXPECT_EQ(worker.stats().errors.value(), 0u) << "a spent budget is no failure";
  EXPECT_EQ(StoredTweets().size(), 15u);
}

// A budget that buys fewer pages than the first turn has users still reaches every monitor: each
// cycle goes on with the monitors the last one did not reach, not with a user's first one again.
TEST_F(XMonitorTest, ABudgetSmallerThanATurnStillReachesEveryMonitorInTurn) {
  for (const char* id : {"1", "11", "2", "22"}) {
    x.AddUser({.id = id, .username = std::string("a") + id, .name = std::string("A") + id});
    for (int n = 0; n < 5; ++n) x.AddPost({.id = fmt::format("{}00{}", id, n), .author_id = id, .text = "post"});
  }
  // Two users with two monitors each. The first turn takes one monitor from each user and the
  // second turn the other one, so the order is a1, a2, a11, a22 and not the order of creation.
  AddMonitor(1, "a1", "a1");
  AddMonitor(1, "a11", "a11");
  AddMonitor(2, "a2", "a2");
  AddMonitor(2, "a22", "a22");
  // Five posts per account: a budget of five serves one page a cycle.
  MonitorWorker worker(monitors, tweets, SourceAt(x, 5));

  // Cycles 1 to 4 read one account each, and the fourth completes the pass; the fifth shows that
  // the order then begins again at a1. Were the place lost between cycles, a1 would be read each
  // time and the rest never.
  for (int cycle = 0; cycle < 5; ++cycle) worker.runCycle(Context::Background());

  EXPECT_THAT(Sent("users/tweets"), ElementsAre("/2/users/1/tweets", "/2/users/2/tweets", "/2/users/11/tweets",
                                                 "/2/users/22/tweets", "/2/users/1/tweets"));
  EXPECT_EQ(StoredTweets().size(), 20u);
}

TEST_F(XMonitorTest, AWrongTokenStopsEachCycleWithOneLineAndOpensTheBreaker) {
  // With no handle there is no account id to look up, so the first request of a cycle is the
  // search itself and the request counts below are those of searches.
  AddMonitor(1, "alpha", "");
  AddMonitor(2, "beta", "");
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100, "wrong-token"));

  for (int cycle = 1; cycle <= 3; ++cycle) {
    worker.runCycle(Context::Background());
    EXPECT_EQ(x.requests().size(), static_cast<std::size_t>(cycle)) << "one request a cycle, then it stops";
  }
  // Three refused requests in a row, one from each cycle, are enough to open it.
  EXPECT_THAT(worker.breaker_states(), ElementsAre(platform::BreakerState::kOpen));
  // Open: the next cycle sends nothing.
  worker.runCycle(Context::Background());
  EXPECT_EQ(x.requests().size(), 3u);

  std::size_t refused = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("Cycle stopped at") == std::string::npos) continue;
    // Both texts must be in the same line: the three refused cycles name the token error, while
    // the fourth stops on the open breaker and is counted separately below.
    if (line.find(scraper::ErrXUnauthorized) != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Cycle stopped at X search \"alpha\" -is:retweet: x api: circuit breaker is "
                       "open; the next cycle resumes there"),
            1u);
  // Three refusals and the cycle stopped by the open breaker: a cycle that sends nothing still
  // counts as an error. Each of them stops at "alpha", since that search was never answered and so
  // stays the place to resume.
  EXPECT_EQ(worker.stats().errors.value(), 4u);
  EXPECT_TRUE(StoredTweets().empty());
}

TEST_F(XMonitorTest, AnEndpointUsedUpPastTheCyclesEndIsNotCalledBeforeItsReset) {
  // Taken from the system clock, since this test installs no clock of its own in the source.
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + std::chrono::minutes(15)).time_since_epoch())
                         .count();
  // One call is left in the window: "alpha" is answered, and that answer brings the count to zero
  // before "beta" has its turn.
  x.SetRateLimit("tweets/search/recent", 450, 1, reset);
  AddMonitor(1, "alpha", "");
  AddMonitor(2, "beta", "");
  // Cycles of 5 minutes: a reset 15 minutes ahead is not waited for.
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100, "test-bearer", [](scraper::XSourceOptions& o) {
                         o.cycle_interval = std::chrono::minutes(5);
                       }));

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
  // Both cycles stop at "beta": the first reaches it after "alpha" was read, the second resumes
  // there and finds the endpoint still used up.
  EXPECT_EQ(stops, 2u);
}

TEST_F(XMonitorTest, RateLimitWaitsWithAnInjectedClock) {
  // A reset is waited for only if it falls within both the cycle and the longest wait. The two
  // cases that stop break one bound each: 400 s is past a cycle of 300 s but within a wait of 900
  // s, then within a cycle of 1800 s but past a wait of 300 s.
  struct Case {
    std::string name;
    std::int64_t reset_in;                // seconds after the cycle's start
    std::chrono::minutes cycle_interval;
    std::chrono::minutes max_wait;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"a reset within the cycle is waited for", 40, std::chrono::minutes(15), std::chrono::minutes(15), true},
      {"a reset past the cycle's end stops the cycle", 400, std::chrono::minutes(5), std::chrono::minutes(15), false},
      {"a reset past the longest wait stops the cycle", 400, std::chrono::minutes(30), std::chrono::minutes(5),
       false},
  };
  x.AddUser({.id = "100", .username = "acme", .name = "Acme"});
  x.AddPost({.id = "18740000000000000001", .author_id = "100", .text = "Acme launches rockets", .likes = 5});
  AddMonitor(1, "acme", "acme");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one fake, so the rows of the last case are cleared here,
    // and its requests are subtracted through `sent_before`.
    db.Sql("DELETE FROM tweets");
    // A new clock for each case starts again at kStart and takes the fake over from the last one.
    // It is declared before the worker, whose source points into it, and so is destroyed after it.
    WaitClock clock(x);
    const std::size_t sent_before = Sent("users/tweets").size();
    // No call is left at all, so the first timeline request is sent and refused; the source learns
    // of the reset from that answer.
    x.SetRateLimit("users/tweets", 900, 0, WaitClock::kStart + c.reset_in);
    MonitorWorker worker(monitors, tweets, SourceAt(x, 100, "test-bearer", [&](scraper::XSourceOptions& o) {
                           clock.Install(o);
                           o.cycle_interval = c.cycle_interval;
                           o.max_rate_limit_wait = c.max_wait;
                           o.log_prefix = "[MonitorWorker]";
                         }));

    worker.runCycle(Context::Background());

    const std::size_t sent = Sent("users/tweets").size() - sent_before;
    if (c.waits) {
      // Exactly until the reset; then the same request again, and its posts stored.
      EXPECT_EQ(clock.waits, std::vector<std::int64_t>{WaitClock::kStart + c.reset_in});
      // The refused request and its repeat after the reset. The id lookup goes to another endpoint
      // and is not in this count.
      EXPECT_EQ(sent, 2u);
      ASSERT_EQ(StoredTweets().size(), 1u);
      EXPECT_EQ(StoredTweets()[0].like_count, 5);
      // The source writes this line itself; it carries the worker's prefix because the options
      // above set `log_prefix`.
      EXPECT_EQ(logs.Count(fmt::format("[MonitorWorker] X API users/tweets used up: waiting until {} for its reset",
                                       platform::Time::FromUnix(WaitClock::kStart + c.reset_in).Rfc3339())),
                1u);
      EXPECT_EQ(worker.stats().errors.value(), 0u);
    } else {
      EXPECT_TRUE(clock.waits.empty());
      EXPECT_EQ(sent, 1u);
      EXPECT_TRUE(StoredTweets().empty());
      // Stopping at a rate limit counts as an error, unlike a wait that ends in a successful read.
      EXPECT_EQ(worker.stats().errors.value(), 1u);
    }
  }
}

TEST_F(XMonitorTest, APostLongerThan280CharactersIsStoredWhole) {
  // 5 + 300 + 8 = 313 characters, with a distinct ending so that a cut anywhere shows in the
  // comparison.
  const std::string whole = "Acme " + std::string(300, 'x') + " the end";
  x.AddUser({.id = "100", .username = "acme", .name = "Acme"});
  x.AddPost({.id = "18740000000000000001", .author_id = "100", .text = whole});
  AddMonitor(1, "acme", "acme");
  MonitorWorker worker(monitors, tweets, SourceAt(x, 100));

  worker.runCycle(Context::Background());

  auto stored = StoredTweets();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, whole);
}

class XPerformanceTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the fake model server already has an address
  // to put into the configuration; that must be done before the service is made from it. Account
  // 100 writes the posts, and account 300 is the user who replies to them.
  XPerformanceTest() {
    ai_config.openai_api_key = "sk-test";
    ai_config.openai_base_url = llm.OpenAIBase();
    ai = service::NewAIService(ai_config);
    x.AddUser({.id = "100", .username = "acme", .name = "Acme"});
    x.AddUser({.id = "300", .username = "me", .name = "Me"});
  }

  // A stored post `post_id` with a reply of `content` recorded as copied `age` ago (an SQL
  // interval); `order` fixes the reply's place in the worker's id order.
  model::GeneratedReply AddCopiedReply(const std::string& post_id, const std::string& content,
                                       const std::string& age, int order) {
    // The reply needs a stored post to refer to, and the worker searches for the conversation by
    // this post's `x_tweet_id`. The post's own id is read only after the upsert, and the reply's
    // only after its creation.
    model::Tweet post{.x_tweet_id = post_id, .content = "a post"};
    EXPECT_TRUE(replies.UpsertDummyTweet(Context::Background(), post).ok());
    model::GeneratedReply reply{
        .user_id = user, .tweet_id = post.id, .strategy_type = "Supportive", .content = content, .status = "copied"};
    EXPECT_TRUE(replies.CreateGeneratedReply(Context::Background(), reply).ok());
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", order);
    // Backdates the row and replaces its id in one statement; order 1 gives an id ending in
    // 000000000001, so replies are handled, and their results listed, by `order`.
    db.Sql(fmt::format("UPDATE generated_replies SET id = '{}', created_at = now() - interval '{}' WHERE id = '{}'", id,
                       age, reply.id.String()));
    // The returned copy has to carry the new id, because the tests compare it with the `reply_id`
    // of the recorded rows.
    reply.id = Uuid::Parse(id).value();
    return reply;
  }

  // A conversation started by `post_id`, with `others` posts by someone else, newest first, and
  // then, oldest, the reply `content` (when not empty) with 12 likes.
  void AddConversation(const std::string& post_id, int others, const std::string& content) {
    // The opening post belongs to its own conversation and is read with it, so a thread holds
    // `others` + 1 posts, and one more with the reply. Age follows from the ids: the suffix 1000
    // of the reply is below 2000 and up, so the reply is older than the other answers.
    x.AddPost({.id = post_id, .author_id = "100", .text = "We launched", .conversation_id = post_id});
    if (!content.empty()) {
      x.AddPost({.id = post_id + "1000", .author_id = "300", .text = content, .likes = 12, .replies = 3,
                 .conversation_id = post_id});
    }
    for (int i = 0; i < others; ++i) {
      x.AddPost({.id = post_id + std::to_string(2000 + i), .author_id = "100", .text = "thanks " + std::to_string(i),
                 .conversation_id = post_id});
    }
  }

  std::vector<model::ReplyPerformance> Performance() {
    auto rows = repository::List<model::ReplyPerformance>(db.pool(), Context::Background(), "ORDER BY reply_id", {});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows.value() : std::vector<model::ReplyPerformance>{};
  }

  // Takes the requests to any endpoint, so a size of 1 also shows that nothing else was asked,
  // such as an account lookup.
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : x.requests()) out.push_back(r.Query());
    return out;
  }

  ::testing::TestDb db;
  repository::ReplyRepository replies{db.pool()};
  FakeXApi x;
  FakeLlm llm;
  service::AIServiceConfig ai_config;
  std::unique_ptr<service::AIService> ai;
  const Uuid user = UserNo(1);
  LogCapture logs{"[PerformanceWorker]"};
};

TEST_F(XPerformanceTest, ARecordedReplyIsFoundInItsConversationAndAViralOnesStyleLearned) {
  const std::string kReply = "Congrats on the launch, this looks great!";
  AddConversation("18740000000000000010", 1, kReply);
  // The content must match the text posted in the conversation, since that is how the reply is
  // recognised there.
  model::GeneratedReply reply = AddCopiedReply("18740000000000000010", kReply, "25 hours", 1);
  // The answer has to be queued before the cycle, which asks the model about the style as soon as
  // it finds the reply with its 12 likes.
  llm.Push("openai", FakeLlm::Answer("openai", "Short punchy sentences."));
  PerformanceWorker worker(replies, *ai, SourceAt(x, 100));

  worker.runCycle(Context::Background());
  worker.runCycle(Context::Background());  // checked once: nothing more is read

  auto sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], HasSubstr("query=conversation_id%3A18740000000000000010"));
  auto rows = Performance();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reply_id, reply.id);
  // The post's full counts, 12 likes and 3 replies, are recorded as the increase.
  EXPECT_EQ(rows[0].like_count_increase, 12);
  EXPECT_EQ(rows[0].reply_count_increase, 3);
  EXPECT_EQ(db.Value("SELECT tone_preference FROM user_style_profiles WHERE user_id = '" + user.String() + "'"),
            "Short punchy sentences.");
}

TEST_F(XPerformanceTest, AReplyOlderThanRecentSearchSeesIsLeftPendingUnread) {
  // This thread does contain the old reply, so only its age, 8 days or 192 hours against the limit
  // of 167, keeps it from being found.
  AddConversation("18740000000000000010", 0, "An old reply to an old post");
  AddConversation("18740000000000000020", 0, "");
  AddCopiedReply("18740000000000000010", "An old reply to an old post", "8 days", 1);
  model::GeneratedReply recent = AddCopiedReply("18740000000000000020", "Not posted after all", "2 days", 2);
  PerformanceWorker worker(replies, *ai, SourceAt(x, 100));

  worker.runCycle(Context::Background());

  // Only the recent one is looked for; not found within the window, it is recorded as Nitter's path does.
  auto sent = Queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], HasSubstr("query=conversation_id%3A18740000000000000020"));
  auto rows = Performance();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reply_id, recent.id);
  EXPECT_EQ(rows[0].like_count_increase, 0);
  EXPECT_EQ(logs.Count("[PerformanceWorker] Left 1 replies pending: created more than 167h0m0s ago, before what "
                       "the x source sees of a thread"),
            1u);
  // Pending means having no performance row: the one left is the old reply, while the recent one
  // got a row with zeros.
  EXPECT_EQ(db.Value("SELECT count(*) FROM generated_replies g WHERE NOT EXISTS "
                     "(SELECT 1 FROM reply_performance p WHERE p.reply_id = g.id)"),
            "1");
  EXPECT_EQ(worker.stats().errors.value(), 0u);
}

TEST_F(XPerformanceTest, AThreadReadShortByASpentBudgetLeavesTheReplyForTheNextCycle) {
  const std::string kReply = "Deep in a busy thread";
  // The first thread is 11 posts and is read to its end, so its reply is known to be absent.
  AddConversation("18740000000000000010", 10, "");   // 11 posts read first
  AddConversation("18740000000000000020", 14, kReply);  // the reply behind 14 newer posts
  AddCopiedReply("18740000000000000010", "Not posted after all", "2 days", 1);
  model::GeneratedReply deep = AddCopiedReply("18740000000000000020", kReply, "2 days", 2);
  // 11 + 10 posts spend a budget of 20: the second thread gets one page of 10.
  PerformanceWorker worker(replies, *ai, SourceAt(x, 20));

  worker.runCycle(Context::Background());

  auto rows = Performance();
  ASSERT_EQ(rows.size(), 1u) << "the first is recorded as not found; the second stays pending";
  // In a thread read only in part, a missing reply proves nothing; recording it now would fix its
  // counts at zero and take it off the pending list.
  EXPECT_NE(rows[0].reply_id, deep.id);
  EXPECT_EQ(logs.Count("[PerformanceWorker] Reply not among the 10 posts read of X conversation "
                       "18740000000000000020 before the read budget ran out; it stays pending"),
            1u);

  // The next cycle's fresh budget reads the thread whole.
  llm.Push("openai", FakeLlm::Answer("openai", "Terse."));
  // Only the second reply is still pending, and its 16 posts fit into the new budget of 20.
  worker.runCycle(Context::Background());

  rows = Performance();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are sorted by reply id, so the reply made with order 2 comes second.
  EXPECT_EQ(rows[1].reply_id, deep.id);
  EXPECT_EQ(rows[1].like_count_increase, 12);
}

}  // namespace
}  // namespace worker
