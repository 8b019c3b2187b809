/*
 * Runs the performance worker against a test database, with fake Nitter and model servers, and
 * checks what a cycle leaves behind: rows, replies still pending, requests made, log lines and
 * pauses. World ties these together: a test adds copied replies, sets the Nitter handler and
 * queues model answers, then runs a cycle, which reads the pending replies, fetches their threads
 * and writes the results. Handlers and queued answers must be in place before the cycle, as they
 * are used while it runs. The text match is tested by itself, without a World. Two servers sharing
 * one database are played by two workers with a lead each, or by a row inserted during a fetch.
 */
#include "worker/performance_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "repository/records_db.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"
#include "platform/pg/session_lock.hpp"
#include "worker/nitter_page_test.hpp"
#include "platform/fiber.hpp"

namespace worker {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Uuid;
using testing::ElementsAre;
using testing::HasSubstr;
using testpages::Page;
using testpages::PageTweet;
using testsupport::FakeHttpServer;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

// The user of each reply that AddCopiedReply makes, so performance rows, style profiles and token
// usage are all expected under this id.
const Uuid kUser = Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();

// The status is 200 whatever the body, so a thread page and a challenge page differ only in their
// markup.
FakeResponse Html(std::string body) {
  return FakeResponse::Text(200, std::move(body), "text/html; charset=utf-8");
}

// A worker against a fresh database, a fake Nitter instance and a fake model service (OpenAI only);
// pauses are recorded, not slept.
class World {
 public:
  // Members are built in declaration order, not in the order written here: replies needs db, ai
  // needs llm's address, and worker needs replies, ai and nitter. Moving ai or worker above what
  // they use would hand them objects not yet constructed.
  explicit World(std::size_t page_size = kPendingPageSize)
      : ai(service::NewAIService(Config())), worker(replies, *ai, nitter.url(), Options(), page_size) {}

  // A reply to the post `x_tweet_id`, recorded as copied 25 hours ago.
  model::GeneratedReply AddCopiedReply(const std::string& x_tweet_id, const std::string& content) {
    // The post is stored first because the reply refers to it by post.id, and the worker later
    // goes from that id back to x_tweet_id to find the thread.
    model::Tweet post{.x_tweet_id = x_tweet_id, .content = "the post"};
    EXPECT_TRUE(replies.UpsertDummyTweet(Context::Background(), post).ok());
    model::GeneratedReply reply{.user_id = kUser,
                                .tweet_id = post.id,
                                .strategy_type = "Supportive",
                                .content = content,
                                .status = "copied"};
    EXPECT_TRUE(replies.CreateGeneratedReply(Context::Background(), reply).ok());
    // The pending list takes replies copied more than a day ago, so the row is moved 25 hours
    // back, an hour past that limit. A freshly created reply would not be listed and the cycle
    // would have nothing to do.
    db.Sql("UPDATE generated_replies SET created_at = now() - interval '25 hours' WHERE id = '" +
           reply.id.String() + "'");
    // The struct is not read again after the update: its id, user and content match the row, but
    // its creation time does not show the 25 hours.
    return reply;
  }

  // A failed read is recorded as a test failure and gives an empty list, so a caller that expects
  // no rows still fails rather than passing by accident.
  std::vector<model::ReplyPerformance> Rows() {
    auto rows = repository::List<model::ReplyPerformance>(db.pool(), Context::Background(), "", {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? rows.value() : std::vector<model::ReplyPerformance>{};
  }

  // Asks the repository's unpaged list, not the paged one the worker reads, so the answer does not
  // depend on the page size. A failed read marks the test as failed and answers false.
  bool Pending(const Uuid& id) {
    auto pending = replies.GetPendingPerformanceChecks(Context::Background());
    EXPECT_TRUE(pending.ok());
    return pending.ok() && std::any_of(pending->begin(), pending->end(),
                                       [&](const model::GeneratedReply& r) { return r.id == id; });
  }

  // Returns a copy made under the lock, so a test can examine it without holding mu.
  std::vector<long> Pauses() {
    std::lock_guard lock(mu);
    return pauses;
  }

  ::testing::TestDb db;
  repository::ReplyRepository replies{db.pool()};
  FakeHttpServer nitter;
  FakeLlm llm;
  LogCapture logs{"[PerformanceWorker]"};  // the worker's own lines
  // Guards pauses, which the sleep callback in Options fills and Pauses reads.
  std::mutex mu;
  std::vector<long> pauses;
  std::unique_ptr<service::AIService> ai;
  PerformanceWorker worker;

 private:
  // Called while World is still being constructed; it may read llm because llm is declared before
  // ai. With one provider's key set, a failed model call has no other provider to go to.
  service::AIServiceConfig Config() {
    service::AIServiceConfig c;
    c.openai_api_key = "sk-test";
    c.openai_base_url = llm.OpenAIBase();
    return c;
  }
  scraper::ScraperClientOptions Options() {
    scraper::ScraperClientOptions o;
    // Records the length asked for and returns at once, so tests can check the 2 to 8 second
    // pauses without waiting. The callback keeps a pointer to this World; the mutex member already
    // keeps a World from being copied or moved.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d.count());
    };
    return o;
  }
};

TEST(FindReply, ComparesTheFirstTwentyBytes) {
  std::vector<scraper::ParsedTweet> thread = {
      {.id = "1", .content = "Congrats on the launch, everyone"},
      {.id = "2", .content = "abcdefghijklmnopqrs\xC3\xA8 accent"},  // è: C3 A8
  };
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  };
  // Snippets by hand: the first reply is cut to "Congrats on the laun", which tweet 1 contains.
  // The second is 19 letters plus the byte C3, the lead byte that è and é share, so it matches
  // tweet 2 although the characters differ. An empty snippet is found at position 0 of whichever
  // tweet comes first.
  const std::vector<Case> cases = {
      {"Congrats on the launch, this looks great!", "1"},  // first 20 bytes also open an earlier tweet
      {"abcdefghijklmnopqrs\xC3\xA9 accent", "2"},         // é: C3 A9; the cut falls inside it
      {"accent", "2"},                                     // shorter than 20 bytes: looked for whole
      {"", "1"},                                           // empty: the first tweet
      {"nothing like it at all", std::nullopt},
  };
  for (const Case& c : cases) {
    const scraper::ParsedTweet* match = FindReply(thread, c.reply);
    if (!c.id) {
      EXPECT_EQ(match, nullptr) << c.reply;
      // Nothing more to compare here, and the lines below would dereference a null match.
      continue;
    }
    ASSERT_NE(match, nullptr) << c.reply;
    EXPECT_EQ(match->id, *c.id) << c.reply;
  }
}

TEST(PerformanceWorker, ReadsPendingRepliesPageByPageAndExaminesEachOnce) {
  // Five replies at two per page are read as 2, 2 and 1; the last page is shorter than the page
  // size, which ends the loop.
  World w(/*page_size=*/2);
  std::vector<model::GeneratedReply> added;
  added.reserve(5);
  for (int i = 0; i < 5; ++i) added.push_back(w.AddCopiedReply("50" + std::to_string(i), "reply number " + std::to_string(i)));
  // One thread page is unavailable: that reply stays pending and is not asked for again this cycle.
  w.nitter.SetHandler([](const RecordedRequest& r) {
    // The failed reply stays in the pending list but lies behind the id cursor, so later pages of
    // the same cycle do not return it.
    if (r.Path() == "/i/status/502") return FakeResponse::Text(503, "busy");
    std::string id = r.Path().substr(std::string("/i/status/").size());
    // The last digit of the thread id is the reply's number: "503" gives "reply number 3". These
    // texts are under 20 bytes and so are compared whole, and one like keeps the model out of the
    // test.
    return Html(Page({{.id = id, .handle = "me", .content = "reply number " + id.substr(2), .likes = 1}}));
  });

  w.worker.runCycle(Context::Background());

  // Four threads served and one refused; asking again for the refused one would make six.
  EXPECT_EQ(w.nitter.request_count(), 5u);
  EXPECT_EQ(w.Rows().size(), 4u);
  for (const auto& reply : added) {
    EXPECT_EQ(w.Pending(reply.id), reply.content == "reply number 2") << reply.content;
  }
}

TEST(PerformanceWorker, FollowsUpOneReply) {
  const std::string kReply = "Congrats on the launch, this looks great!";
  // Each case describes one reply, the thread served for it and everything the cycle should leave
  // behind. The expected counts are checked only when a row is expected.
  struct Case {
    std::string name;
    std::string x_id;
    std::vector<PageTweet> thread;            // empty: the fetch fails with 503
    std::optional<std::string> style_answer;  // queued model answer; none: the model must not be asked
    bool row;                                 // a performance row is written
    std::int64_t likes, replies;
    std::vector<std::string> lines;    // after the "Checking thread" line
    std::optional<std::string> style;  // stored style profile
  };
  // Its text lacks the snippet and its counts are far from those of the replies, so numbers taken
  // from the wrong tweet would show up in the row.
  const PageTweet post{
      .id = "1789", .handle = "acme", .content = "Our launch is today", .likes = 400, .replies = 90};
  auto reply_with = [&](std::int64_t likes, std::int64_t replies) {
    return PageTweet{.id = "1790", .handle = "me", .content = kReply, .likes = likes, .replies = replies};
  };
  const std::string verified = "[PerformanceWorker] 🎯 Verified AI reply in wild! Likes: ";
  const std::string viral =
      "[PerformanceWorker] Reply went viral! Asking AI to reverse-engineer linguistic styling.";
  // 9 and 10 likes lie on either side of kViralLikes, so only the second asks the model. An empty
  // style is dropped before saving, hence no success line. Where two tweets hold the snippet, the
  // first in page order decides: 3 likes and 7 replies are stored, and the 50 likes of the later
  // one trigger nothing.
  const std::vector<Case> cases = {
      {"9 likes",
       "1789",
       {post, reply_with(9, 2)},
       std::nullopt,
       true,
       9,
       2,
       {verified + "9, Replies: 2"},
       std::nullopt},
      {"10 likes",
       "1789",
       {post, reply_with(10, 1)},
       "Short punchy sentences.",
       true,
       10,
       1,
       {verified + "10, Replies: 1", viral,
        "[PerformanceWorker] Successfully built user style clone: Short punchy sentences."},
       "Short punchy sentences."},
      {"viral, empty style",
       "1789",
       {post, reply_with(12, 0)},
       "",
       true,
       12,
       0,
       {verified + "12, Replies: 0", viral},
       std::nullopt},
      {"not in the thread",
       "1789",
       {post, {.id = "1791", .handle = "x", .content = "someone else"}},
       std::nullopt,
       true,
       0,
       0,
       {},
       std::nullopt},
      {"an earlier tweet shares the snippet",
       "1789",
       {{.id = "1788", .handle = "acme", .content = "Congrats on the launch, team", .likes = 3, .replies = 7},
        reply_with(50, 5)},
       std::nullopt,
       true,
       3,
       7,
       {verified + "3, Replies: 7"},
       std::nullopt},
      {"x id is one escaped path segment",
       "a b/c",
       {reply_with(1, 0)},
       std::nullopt,
       true,
       1,
       0,
       {verified + "1, Replies: 0"},
       std::nullopt},
      {"fetch fails", "1789", {}, std::nullopt, false, 0, 0, {}, std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database, new fakes and a new log for each case, so counts start from zero and no row
    // carries over.
    World w;
    const model::GeneratedReply reply = w.AddCopiedReply(c.x_id, kReply);
    w.nitter.SetHandler([&](const RecordedRequest&) {
      return c.thread.empty() ? FakeResponse::Text(503, "busy") : Html(Page(c.thread));
    });
    // Queued only where a question is expected; the other cases check below that the model
    // received no request at all.
    if (c.style_answer) w.llm.Push("openai", FakeLlm::Answer("openai", *c.style_answer));

    w.worker.runCycle(Context::Background());

    // The space becomes %20 and the slash %2F; left as it is, the slash would split the id into
    // two path segments.
    const std::string target = c.x_id == "1789" ? "/i/status/1789" : "/i/status/a%20b%2Fc";
    auto requests = w.nitter.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, target);

    std::vector<std::string> lines = {"[PerformanceWorker] Checking thread " + w.nitter.url() + target +
                                      " for user's AI reply performance"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // The whole list is compared, so an extra, missing or reordered line fails the case too.
    EXPECT_EQ(w.logs.lines(), lines);

    auto rows = w.Rows();
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].reply_id, reply.id);
      EXPECT_EQ(rows[0].user_id, kUser);
      EXPECT_EQ(rows[0].like_count_increase, c.likes);
      EXPECT_EQ(rows[0].reply_count_increase, c.replies);
      // CheckReply does not set this field, so it keeps zero whatever the likes.
      EXPECT_EQ(rows[0].interaction_rate, 0);
      EXPECT_FALSE(rows[0].check_time.IsZero());
    } else {
      EXPECT_TRUE(rows.empty());
    }
    EXPECT_EQ(w.Pending(reply.id), !c.row);

    auto asked = w.llm.requests();
    if (c.style_answer) {
      ASSERT_EQ(asked.size(), 1u);
      // The model gets the full reply text, not just the 20 bytes used for the search.
      EXPECT_THAT(asked[0].body, HasSubstr(kReply));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    EXPECT_EQ(w.db.Value("SELECT count(*) FROM user_style_profiles"), c.style ? "1" : "0");
    if (c.style) {
      EXPECT_EQ(w.db.Value("SELECT tone_preference FROM user_style_profiles WHERE user_id = '" +
                           kUser.String() + "'"),
                *c.style);
    }

    auto pauses = w.Pauses();
    ASSERT_EQ(pauses.size(), 1u);
    // The pause after a page read is 3 to 8 seconds, the one after a failed fetch 2 to 5, upper
    // ends excluded. It is taken even though no other reply follows in the cycle.
    const long min = c.row ? 3000 : 2000;
    const long max = c.row ? 8000 : 5000;
    EXPECT_GE(pauses[0], min);
    EXPECT_LT(pauses[0], max);

    // Examined once: a written row takes the reply out of later cycles; a failed fetch does not.
    w.worker.runCycle(Context::Background());
    EXPECT_EQ(w.nitter.request_count(), c.row ? 1u : 2u);
  }
}

TEST(PerformanceWorker, RepliesThatCannotBeLookedUpStayPending) {
  World w;
  // A reply whose post row is gone: passed over without a request, a line or a pause.
  model::GeneratedReply orphan = w.AddCopiedReply("1789", "orphaned reply");
  // The reply's own row outlives its post, so it is still listed, but the lookup of the post's X
  // id fails. CheckReply then returns before its first log line and before any fetch.
  w.db.Sql("DELETE FROM tweets");
  w.worker.runCycle(Context::Background());
  EXPECT_EQ(w.nitter.request_count(), 0u);
  EXPECT_TRUE(w.logs.lines().empty());
  EXPECT_TRUE(w.Pauses().empty());
  EXPECT_TRUE(w.Pending(orphan.id));

  // The pending list cannot be read.
  w.db.Sql("DROP TABLE reply_performance");
  // The pending query needs the dropped table, so the cycle ends at its first page. The earlier
  // cycle logged nothing, which is why exactly one line is expected in total.
  w.worker.runCycle(Context::Background());
  auto lines = w.logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[PerformanceWorker] Error fetching pending checks: "));
  EXPECT_EQ(w.nitter.request_count(), 0u);
}

TEST(PerformanceWorker, AnErrorPageLeavesTheReplyPending) {
  World w;
  const std::string content = "Great point about latency budgets";
  model::GeneratedReply reply = w.AddCopiedReply("1789", content);
  // A challenge wall answers 200 and holds no tweets: read as a thread, the reply would be "not
  // found" for ever.
  w.nitter.SetHandler([](const RecordedRequest&) {
    return Html("<!DOCTYPE html><html><head><title>Just a moment...</title></head><body>"
                "<script>window._cf_chl_opt={cType: 'managed'};</script></body></html>");
  });

  w.worker.runCycle(Context::Background());

  EXPECT_TRUE(w.Rows().empty());
  EXPECT_TRUE(w.Pending(reply.id));
  auto pauses = w.Pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0], 2000);  // the pause after a failed fetch
  EXPECT_LT(pauses[0], 5000);

  // With a second instance that serves the thread, the next cycle finds the reply there.
  FakeHttpServer second([&](const RecordedRequest&) {
    return Html(Page({{.id = "1790", .handle = "me", .content = content, .likes = 4, .replies = 1}}));
  });
  scraper::ScraperClientOptions no_pause;
  // Does nothing, so this worker's pauses stay out of World's list.
  no_pause.sleep = [](std::chrono::milliseconds) {};
  // Instances are tried in the order given: the first still serves the challenge page, the second
  // has the thread. The first thus receives its second request of the test, the other its only
  // one.
  PerformanceWorker failover(w.replies, *w.ai, w.nitter.url() + "," + second.url(), no_pause);
  failover.runCycle(Context::Background());
  auto rows = w.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].like_count_increase, 4);
  EXPECT_FALSE(w.Pending(reply.id));
  EXPECT_EQ(w.nitter.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 1u);
}

TEST(PerformanceWorker, StyleSaveFailureIsLogged) {
  World w;
  const std::string content = "Hot take: ship on Fridays.";
  w.AddCopiedReply("1789", content);
  w.nitter.SetHandler([&](const RecordedRequest&) {
    return Html(Page({{.id = "1790", .handle = "me", .content = content, .likes = 25, .replies = 3}}));
  });
  w.llm.Push("openai", FakeLlm::Answer("openai", "Contrarian one-liners."));
  w.db.Sql("DROP TABLE user_style_profiles");

  w.worker.runCycle(Context::Background());

  auto lines = w.logs.lines();
  // Checking, verified, viral, then the save error. The performance row is written before the
  // style is learned, so it is there although the profile could not be stored.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[PerformanceWorker] 🎯 Verified AI reply in wild! Likes: 25, Replies: 3");
  EXPECT_THAT(lines[3], HasSubstr("[PerformanceWorker] Error saving style database mapping: "));
  EXPECT_EQ(w.Rows().size(), 1u);
}

// Style extraction's model calls count as the learned-for user's usage, failed ones included, and in
// the service's counters by provider and model.
TEST(PerformanceWorker, StyleExtractionCountsUnderTheUserItLearnsFor) {
  World w;
  repository::UsageRepository usage(w.db.pool());
  w.worker.CountUsageIn(usage);
  const std::string first = "Hot take: ship on Fridays.";
  const std::string second = "Benchmarks or it did not happen.";
  w.AddCopiedReply("1789", first);
  w.AddCopiedReply("1790", second);
  w.nitter.SetHandler([&](const RecordedRequest& r) {
    // The content follows the requested thread, so each reply finds its own text whichever of the
    // two is examined first.
    const std::string& content = r.target.ends_with("1789") ? first : second;
    return Html(Page({{.id = "2000", .handle = "me", .content = content, .likes = 25, .replies = 3}}));
  });
  // Answers are used in the order queued: the first extraction fails and the second succeeds. Both
  // replies belong to kUser, so the totals below hold whichever reply meets the failure.
  w.llm.Push("openai", FakeResponse::Json(500, R"({"error":{"message":"overloaded"}})"));
  w.llm.Push("openai", FakeResponse::Json(200, R"({"choices":[{"message":{"role":"assistant",
      "content":"Short punchy sentences."}}],"usage":{"prompt_tokens":50,"completion_tokens":12}})"));

  w.worker.runCycle(Context::Background());

  ASSERT_EQ(w.llm.requests().size(), 2u);
  // Both calls add up under one user, provider and model: 2 calls, 1 of them failed, with 50 and
  // 12 tokens coming from the successful answer alone.
  EXPECT_EQ(w.db.Value("SELECT user_id || ' ' || provider || ' ' || model || ' ' || calls || ' ' || failed_calls "
                       "|| ' ' || prompt_tokens || ' ' || completion_tokens FROM generation_usage"),
            kUser.String() + " openai gpt-4o-mini 2 1 50 12");
  auto counted = w.ai->model_usage().Samples();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].model, "gpt-4o-mini");
  // The service counts successes and failures apart, while the table above keeps all calls and the
  // failed ones among them: 1 and 1 here, 2 and 1 there.
  EXPECT_EQ(counted[0].succeeded_calls, 1u);
  EXPECT_EQ(counted[0].failed_calls, 1u);
  EXPECT_EQ(counted[0].prompt_tokens, 50u);
  EXPECT_EQ(counted[0].completion_tokens, 12u);
}

TEST(PerformanceWorker, StartRunsACycleEveryInterval) {
  World w;
  const std::string content = "Great point about latency budgets";
  model::GeneratedReply reply = w.AddCopiedReply("1789", content);
  w.nitter.SetHandler([&](const RecordedRequest&) {
    return Html(Page({{.id = "1790", .handle = "me", .content = content, .likes = 4, .replies = 1}}));
  });
  std::stop_source stop;
  // Start returns only once stop is requested, so it gets a thread of its own, and a fiber within
  // it because it runs in the calling fiber.
  std::thread loop([&] { platform::RunInFiber([&] { w.worker.Start(stop.get_token(), 200ms); }); });
  const bool fetched = w.nitter.WaitForRequests(1);
  // The stop may arrive while the thread page is being fetched. That fetch is finished first and
  // the database calls ignore the stop, so the reply is still recorded.
  stop.request_stop();
  loop.join();
  // Checked only after the join: leaving the test with the thread still joinable would end the
  // whole process.
  ASSERT_TRUE(fetched);

  auto lines = w.logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "[PerformanceWorker] Starting retroactive engagement tracking every 200ms");
  EXPECT_THAT(lines[1], HasSubstr("[PerformanceWorker] Checking thread "));
  EXPECT_EQ(lines.back(), "[PerformanceWorker] Stopping background performance loop");
  EXPECT_FALSE(w.Pending(reply.id));
}

// Ends the session that holds `key` in this test's database, as an idle time-out or a pooler would,
// and waits until its backend is gone and the lock with it.
void CutLeadSession(::testing::TestDb& db, std::int64_t key) {
  // pg_locks lists the locks of the whole server, so the query is limited to this database;
  // otherwise it could end sessions of tests running beside this one. objid holds the low 32 bits
  // of a 64-bit key, so the key must fit in them.
  const std::string holders = "FROM pg_locks WHERE locktype = 'advisory' AND objid = " + std::to_string(key) +
                              " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  db.Sql("SELECT pg_terminate_backend(pid) " + holders);
  // Terminating only signals the backend, which may hold the lock a little longer. The wait is
  // bounded at 200 rounds of 50 ms, about 10 seconds, and then returns whether or not the lock is
  // gone.
  for (int i = 0; i < 200 && db.Value("SELECT count(*) " + holders) != "0"; ++i) std::this_thread::sleep_for(50ms);
}

Lead NewLead(::testing::TestDb& db) {
  // Each lead gets a session lock of its own. Two leads sharing one session would not exclude each
  // other, as PostgreSQL grants an advisory lock again to the session that holds it.
  return Lead("PerformanceWorker", std::make_unique<platform::pg::SessionLock>(db.url(), kPerformanceLeadKey));
}

// Two servers: the leader's lock session is cut after its first reply. It stops before the next one,
// the other server takes the lead and checks the rest: every reply once, none twice.
TEST(PerformanceWorker, ServerThatLosesTheLeadMidCycleStopsBeforeItsNextReply) {
  World w;
  std::vector<Uuid> added;
  for (int i = 0; i < 3; ++i) added.push_back(w.AddCopiedReply("60" + std::to_string(i), "reply number " + std::to_string(i)).id);
  w.nitter.SetHandler([](const RecordedRequest& r) {
    std::string id = r.Path().substr(std::string("/i/status/").size());
    return Html(Page({{.id = id, .handle = "me", .content = "reply number " + id.substr(2), .likes = 1}}));
  });
  Lead first_lead = NewLead(w.db), second_lead = NewLead(w.db);
  scraper::ScraperClientOptions cut_after_first;
  // The pause comes at the end of CheckReply, after the row is saved, so the lock is lost exactly
  // between two replies.
  cut_after_first.sleep = [&](std::chrono::milliseconds) { CutLeadSession(w.db, kPerformanceLeadKey); };
  PerformanceWorker first(w.replies, *w.ai, w.nitter.url(), cut_after_first);
  ASSERT_TRUE(first_lead.Holds(Context::Background()));
  ASSERT_FALSE(second_lead.Holds(Context::Background()));

  first.runCycle(Context::Background(), &first_lead);
  // The lead is checked before each fetch, so the second thread is never requested by this worker.
  EXPECT_EQ(w.nitter.request_count(), 1u);
  EXPECT_EQ(w.logs.Count("[PerformanceWorker] Lost the lead, stopping this cycle"), 1u);

  // The order matters: Holds can also take a free lock, so asking the first lead before the second
  // could let it win the lead back.
  ASSERT_TRUE(second_lead.Holds(Context::Background()));
  EXPECT_FALSE(first_lead.Holds(Context::Background()));
  w.worker.runCycle(Context::Background(), &second_lead);
  // One request from the first worker and two from this one; a reply examined twice would make
  // four.
  EXPECT_EQ(w.nitter.request_count(), 3u);
  std::vector<Uuid> examined;
  for (const auto& row : w.Rows()) examined.push_back(row.reply_id);
  // Both lists are sorted the same way because neither order is assumed to match. Comparing them
  // in full then shows a missing reply as well as a repeated one.
  std::sort(examined.begin(), examined.end(), [](const Uuid& a, const Uuid& b) { return a.String() < b.String(); });
  std::sort(added.begin(), added.end(), [](const Uuid& a, const Uuid& b) { return a.String() < b.String(); });
  EXPECT_EQ(examined, added);
  EXPECT_EQ(w.logs.Count("[PerformanceWorker] Lost the lead, stopping this cycle"), 1u);
}

// A viral reply that another server examined while this one fetched its thread: the second row is
// not written and the reply is done, without a second style extraction and without an error.
TEST(PerformanceWorker, ReplyExaminedMeanwhileElsewhereIsDone) {
  World w;
  const std::string content = "Hot take: ship on Fridays.";
  model::GeneratedReply reply = w.AddCopiedReply("1789", content);
  w.nitter.SetHandler([&](const RecordedRequest&) {
    platform::RunInFiber([&] {
      // Inserted during the fetch, after the pending list was read and before this worker saves.
      // The reply count is left out, so a stored 0 rather than the page's 3 tells whose row was
      // kept.
      w.db.Sql("INSERT INTO reply_performance (reply_id, user_id, like_count_increase) VALUES ('" +
               reply.id.String() + "', '" + kUser.String() + "', 25)");
    });
    return Html(Page({{.id = "1790", .handle = "me", .content = content, .likes = 25, .replies = 3}}));
  });

  w.worker.runCycle(Context::Background());

  auto rows = w.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reply_count_increase, 0);  // the other server's row
  EXPECT_FALSE(w.Pending(reply.id));
  // 25 likes would be enough for an extraction; it is skipped because the save reports that a row
  // was already there.
  EXPECT_EQ(w.llm.requests().size(), 0u);
  // Finding the row already present is a successful save that wrote nothing, so it does not count
  // as an error.
  EXPECT_EQ(w.worker.stats().errors.value(), 0u);
}

}  // namespace
}  // namespace worker
