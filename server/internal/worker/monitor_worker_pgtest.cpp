/*
 * Runs MonitorWorker against a real test database and fake HTTP servers standing in for Nitter, so
 * that a whole cycle is exercised from the monitor list to the stored tweet rows. The tests create
 * monitors, call runCycle or Start, and then judge the outcome by the requests the fakes received,
 * the captured log lines, the rows stored and the pauses taken. Pauses are not slept: a hook in
 * the client options records them, advances a manual clock or cuts a lock session. Expected log
 * lines are compared word for word in many places, so rewording a message in the worker breaks
 * tests here.
 */
#include "worker/monitor_worker.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "repository/records_db.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scraper_clock.hpp"
#include "support/test_db.hpp"
#include "platform/pg/session_lock.hpp"
#include "worker/nitter_page_test.hpp"
#include "platform/fiber.hpp"

namespace worker {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Time;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;
using testpages::Page;
using testpages::PageTweet;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

FakeResponse Html(std::string body) {
  return FakeResponse::Text(200, std::move(body), "text/html; charset=utf-8");
}

// The source's pages by instance, as (place, pages).
std::vector<std::pair<std::string, std::uint64_t>> PagesByInstance(const MonitorWorker& worker) {
  // Flattened to plain pairs, so that a whole list can be compared with ElementsAre.
  std::vector<std::pair<std::string, std::uint64_t>> pages;
  for (const auto& place : worker.source().pages_by_instance()) pages.emplace_back(place.instance, place.pages);
  return pages;
}

// A worker against a fresh database and a fake Nitter instance; pauses are recorded, not slept.
class MonitorWorkerTest : public ::testing::Test {
 protected:
  // Options() captures `this`, and the worker keeps references to the repositories. The worker is
  // therefore declared as the last member: everything it uses is built before it and destroyed
  // after it.
  MonitorWorkerTest() : worker(monitors, tweets, nitter.url(), Options()) {}

  scraper::ScraperClientOptions Options() {
    scraper::ScraperClientOptions o;
    // Returns at once, so a cycle runs without waiting while the length of each pause is kept for
    // the test. The lock is needed because some tests run the worker on a thread of its own.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d.count());
    };
    return o;
  }

  // A monitor of a user of its own, so that any keyword can be used more than once.
  void AddMonitor(std::string brand, std::string handle, bool active = true) {
    model::CompetitorMonitor m;
    // The counter is padded with zeros to the twelve digits of the last UUID group: the first user
    // ends in 000000000001. AddMonitorOf uses another prefix, so the two helpers never produce the
    // same user.
    m.user_id = platform::Uuid::Parse(fmt::format("6ba7b810-9dad-11d1-80b4-{:012}", ++users)).value();
    m.brand_name = std::move(brand);
    m.x_handle = std::move(handle);
    // A failed ASSERT leaves only this helper; the calling test carries on with a monitor too few.
    ASSERT_TRUE(monitors.Create(Context::Background(), m).ok());
    if (!active)
      db.Sql("UPDATE competitor_monitors SET is_active = false WHERE id = '" + m.id.String() + "'");
  }

  // A monitor of the account `handle` (keyword and handle alike) of the user whose id ends in `user`.
  platform::Uuid AddMonitorOf(int user, std::string handle) {
    model::CompetitorMonitor m;
    // The same `user` gives the same id on each call, so repeated calls build up one user's list
    // of monitors, oldest first.
    m.user_id = platform::Uuid::Parse(fmt::format("7ba7b810-9dad-11d1-80b4-{:012}", user)).value();
    m.brand_name = handle;
    m.x_handle = std::move(handle);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that has to return one.
    EXPECT_TRUE(monitors.Create(Context::Background(), m).ok());
    return m.id;
  }

  // Request targets in the order they arrived, which for a worker with one instance is the order
  // in which it took the monitors.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const RecordedRequest& r : nitter.requests()) sent.push_back(r.target);
    return sent;
  }

  std::vector<model::Tweet> StoredTweets() {
    // Sorted by tweet id so that tests can address rows by index: "101" is row 0 and "102" row 1.
    auto rows = repository::List<model::Tweet>(db.pool(), Context::Background(), "ORDER BY x_tweet_id", {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    // A failed read has been reported by the line above; the empty list then lets the size checks
    // in the tests fail too, without reading an error as a value.
    return rows.ok() ? rows.value() : std::vector<model::Tweet>{};
  }

  std::vector<long> Pauses() {
    std::lock_guard lock(mu);
    return pauses;
  }

  ::testing::TestDb db;
  repository::CompetitorMonitorRepository monitors{db.pool()};
  repository::TweetRepository tweets{db.pool()};
  // Unless a test sets another handler, every page is valid but holds no tweets, hence the
  // "Extracted 0" and "Upserted 0/0" lines expected below.
  FakeHttpServer nitter{[](const RecordedRequest&) { return Html(Page({})); }};
  LogCapture logs;
  std::mutex mu;
  std::vector<long> pauses;
  int users = 0;
  MonitorWorker worker;
};

// Creates one monitor per row of the table, runs a single cycle over them all and checks for each
// row the address requested and the line logged.
TEST_F(MonitorWorkerTest, EachMonitorKindFetchesItsPage) {
  struct Case {
    std::string brand, handle;
    std::string target;  // empty: no page
    std::string line;
  };
  // The timeline is used when the keyword is empty or exactly equal to the handle; "Bob" and "bob"
  // differ in case and so give a search. Escaping depends on the place: a space becomes "+" in the
  // query but "%20" in the path, and a literal "+" in a keyword becomes "%2B", so "C++ & Rust:
  // 100%" is sent as "C%2B%2B+%26+Rust%3A+100%25".
  const std::vector<Case> cases = {
      {"", "alice", "/alice", "[MonitorWorker] Scraping timeline for account @alice"},
      {"bob", "bob", "/bob", "[MonitorWorker] Scraping timeline for account @bob"},
      {"Bob", "bob", "/search?f=tweets&q=Bob+from%3Abob", "[MonitorWorker] Scraping combo: 'Bob' from @bob"},
      {"Acme Corp", "acme_hq", "/search?f=tweets&q=Acme+Corp+from%3Aacme_hq",
       "[MonitorWorker] Scraping combo: 'Acme Corp' from @acme_hq"},
      {"Acme Corp", "", "/search?f=tweets&q=Acme+Corp",
       "[MonitorWorker] Scraping global search for keyword: 'Acme Corp'"},
      {"C++ & Rust: 100%", "", "/search?f=tweets&q=C%2B%2B+%26+Rust%3A+100%25",
       "[MonitorWorker] Scraping global search for keyword: 'C++ & Rust: 100%'"},
      {"a/b", "x:y", "/search?f=tweets&q=a%2Fb+from%3Ax%3Ay",
       "[MonitorWorker] Scraping combo: 'a/b' from @x:y"},
      {"", "we ird/é?", "/we%20ird%2F%C3%A9%3F", "[MonitorWorker] Scraping timeline for account @we ird/é?"},
      {"", "", "", ""},
  };
  std::vector<std::string> targets;
  for (const Case& c : cases) {
    AddMonitor(c.brand, c.handle);
    if (!c.target.empty()) targets.push_back(c.target);
  }
  // An inactive monitor has no entry in `targets`, so a request for it would make the comparison
  // below fail.
  AddMonitor("paused", "paused", /*active=*/false);

  worker.runCycle(Context::Background());

  std::vector<std::string> sent;
  for (const RecordedRequest& r : nitter.requests()) sent.push_back(r.target);
  // Compared without order: which monitor comes first is the subject of the tests on turns, not of
  // this one.
  EXPECT_THAT(sent, UnorderedElementsAreArray(targets));

  // Eight of the nine rows have a page, so the whole cycle logs 2 + 3 * 8 = 26 lines.
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[MonitorWorker] Starting scrape cycle...");
  EXPECT_EQ(lines.back(), "[MonitorWorker] Scrape cycle completed.");
  // Three lines per page (which, extracted, stored); the empty monitor adds none.
  EXPECT_EQ(lines.size(), 2 + 3 * targets.size());
  for (const Case& c : cases) {
    if (c.target.empty()) continue;
    // The "Extracted" line names the URL as requested, with its escapes, whereas the announcing
    // line shows keyword and handle unescaped.
    const std::string url = nitter.url() + c.target;
    EXPECT_EQ(logs.Count(c.line), 1u) << c.line;
    EXPECT_EQ(logs.Count("[MonitorWorker] Extracted 0 tweets from " + url), 1u) << url;
  }
  // This message names no page, so it can only be counted over the whole cycle.
  EXPECT_EQ(logs.Count("[MonitorWorker] Successfully Upserted 0/0 tweets to the database."), targets.size());

  // One pause per page, none for the monitor without a page.
  auto taken = Pauses();
  ASSERT_EQ(taken.size(), targets.size());
  // A pause lasts at least 3 s and less than 8 s. Later tests build on both ends of this range.
  for (long ms : taken) {
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 8000);
  }
}

TEST_F(MonitorWorkerTest, TakesMonitorsInTurnsAcrossUsersAndFetchesASharedPageOnce) {
  // Each user's monitors oldest first; both watch @shared.
  for (const char* handle : {"shared", "a2", "a3", "a4"}) AddMonitorOf(1, handle);
  for (const char* handle : {"shared", "b2", "b3"}) AddMonitorOf(2, handle);
  AddMonitorOf(3, "c1");

  worker.runCycle(Context::Background());

  // Round one takes the oldest monitor of each user: @shared for user 1, @shared again for user 2,
  // which is passed over as already fetched, and c1. Then come a2 and b2, a3 and b3, and a4 alone:
  // seven pages for eight monitors.
  EXPECT_THAT(Sent(), ElementsAre("/shared", "/c1", "/a2", "/b2", "/a3", "/b3", "/a4"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Scraping timeline for account @shared"), 1u);
  EXPECT_EQ(Pauses().size(), 7u) << "no pause for the page already fetched";

  // The next cycle fetches the shared page again, once.
  worker.runCycle(Context::Background());
  const std::vector<std::string> sent = Sent();
  // Two in total over both cycles: what has been fetched is remembered within a cycle only.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/shared"), 2);
}

// A monitor created since the last list is served first, ahead of every monitor listed before it;
// the cycle after that takes it in its turn again.
TEST_F(MonitorWorkerTest, AMonitorCreatedSinceTheLastListIsServedFirst) {
  for (const char* handle : {"a1", "a2"}) AddMonitorOf(1, handle);
  AddMonitorOf(2, "b1");
  // This cycle provides the earlier list that "new" is measured against. On a worker that has
  // listed nothing yet, b2 would simply have its turn.
  worker.runCycle(Context::Background());
  AddMonitorOf(2, "b2");

  worker.runCycle(Context::Background());
  worker.runCycle(Context::Background());

  EXPECT_THAT(Sent(), ElementsAre("/a1", "/b1", "/a2",          // first cycle
                                  "/b2", "/a1", "/b1", "/a2",   // the new one first
                                  "/a1", "/b1", "/a2", "/b2"));  // then in its turn
}

TEST_F(MonitorWorkerTest, AMonitorDeletedOrPausedDuringTheCycleIsNotFetched) {
  AddMonitorOf(1, "first");
  const platform::Uuid paused = AddMonitorOf(1, "shared");
  const platform::Uuid deleted = AddMonitorOf(2, "gone");
  AddMonitorOf(2, "shared");
  AddMonitorOf(2, "last");
  // While the first page is fetched, user 2 deletes a monitor and user 1 pauses one; user 2 still
  // watches @shared, so that page is fetched in its turn.
  nitter.SetHandler([&](const RecordedRequest& r) {
    // The handler runs while the worker waits for the answer, so both changes are in the database
    // before it turns to its second monitor. The list it read at the start of the cycle still
    // holds the two rows.
    if (r.target == "/first") {
      db.Sql("DELETE FROM competitor_monitors WHERE id = '" + deleted.String() + "'");
      db.Sql("UPDATE competitor_monitors SET is_active = false WHERE id = '" + paused.String() + "'");
    }
    return Html(Page({}));
  });

  worker.runCycle(Context::Background());

  // The turns are first, gone, user 1's shared, user 2's shared, last. The second and third are
  // passed over. Passing over the paused one must not mark its page as fetched, or user 2 would
  // get nothing from @shared in this cycle.
  EXPECT_THAT(Sent(), ElementsAre("/first", "/shared", "/last"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Scraping timeline for account @gone"), 0u);
  EXPECT_EQ(Pauses().size(), 3u);
  EXPECT_EQ(worker.collection_ages().OldestWaitingSeconds(), 0) << "deleted and paused monitors wait no more";
}

TEST_F(MonitorWorkerTest, StoresTweetsAndRescoresThemOnALaterSighting) {
  AddMonitor("", "alice");
  std::vector<PageTweet> page = {
      {.id = "101",
       .handle = "alice",
       .content = "we shipped",
       .likes = 5,
       .retweets = 1,
       .replies = 2,
       .date = "Mar 5, 2024 · 7:09 PM UTC"},
      {.id = "102", .handle = "bob", .content = "no date shown", .likes = 1},
  };
  // Captures `page` by reference, so the changes made to it further down show up in the next
  // answer.
  nitter.SetHandler([&](const RecordedRequest&) { return Html(Page(page)); });

  const Time before = Time::Now();
  worker.runCycle(Context::Background());
  const Time after = Time::Now();

  const std::string url = nitter.url() + "/alice";
  auto lines = logs.lines();
  EXPECT_THAT(lines, ElementsAre("[MonitorWorker] Starting scrape cycle...",
                                 "[MonitorWorker] Scraping timeline for account @alice",
                                 "[MonitorWorker] Extracted 2 tweets from " + url,
                                 "[MonitorWorker] Successfully Upserted 2/2 tweets to the database.",
                                 "[MonitorWorker] Scrape cycle completed."));

  auto stored = StoredTweets();
  ASSERT_EQ(stored.size(), 2u);
  // A copy, because `stored` is replaced after the second cycle and the old row is still needed
  // for comparison.
  const model::Tweet first = stored[0];
  EXPECT_EQ(first.x_tweet_id, "101");
  // The stored handle starts with "@", which the page data above leaves out.
  EXPECT_EQ(first.author_handle, "@alice");
  EXPECT_EQ(first.content, "we shipped");
  EXPECT_EQ(first.posted_at, Time::ParseRfc3339("2024-03-05T19:09:00Z").value());
  EXPECT_EQ(first.like_count, 5);
  EXPECT_EQ(first.retweet_count, 1);
  EXPECT_EQ(first.reply_count, 2);
  // A like weighs 1, a retweet 2 and a reply 3: 5 + 2 + 6 = 13.
  EXPECT_DOUBLE_EQ(first.heat_score, 5 + 2 * 1 + 3 * 2);
  EXPECT_EQ(first.crawl_queue, "normal");
  EXPECT_FALSE(first.is_processed);
  EXPECT_TRUE(first.author_id.empty());
  // Stored with microsecond precision: compare at that grain.
  EXPECT_GE(first.last_crawled_at.unix_seconds(), before.unix_seconds());
  EXPECT_LE(first.last_crawled_at, after);
  EXPECT_EQ(stored[1].x_tweet_id, "102");
  EXPECT_EQ(stored[1].author_handle, "@bob");
  // A tweet shown without a date is stored with the zero time; the crawl time is not put in its
  // place.
  EXPECT_TRUE(stored[1].posted_at.IsZero()) << stored[1].posted_at.Rfc3339();

  // Seen again with more engagement: the same row, its heat grown by the weighted rise.
  page[0].likes = 15;
  page[0].replies = 4;
  worker.runCycle(Context::Background());
  stored = StoredTweets();
  ASSERT_EQ(stored.size(), 2u);
  // The same id shows that the row was updated in place and not deleted and inserted again.
  EXPECT_EQ(stored[0].id, first.id);
  EXPECT_EQ(stored[0].like_count, 15);
  EXPECT_EQ(stored[0].reply_count, 4);
  // Ten more likes and two more replies add 10 + 6 to the earlier 13, which makes 29. Scoring the
  // new counts afresh gives the same: 15 + 2 * 1 + 3 * 4 = 29.
  EXPECT_DOUBLE_EQ(stored[0].heat_score, 13 + 10 * 1 + 2 * 3);
  EXPECT_GE(stored[0].last_crawled_at, first.last_crawled_at);
}

TEST_F(MonitorWorkerTest, AFailedUpsertLosesOnlyThatTweet) {
  AddMonitor("launch", "alice");
  const std::string too_long(256, '9');  // beyond the x_tweet_id column
  std::vector<PageTweet> page;
  // The id that cannot be stored sits in the middle, so tweets 4 and 5 prove that storing goes on
  // after the error and that the rows before it are kept.
  for (std::string id : {"1", "2", too_long.c_str(), "4", "5"}) {
    // Only the first three characters of the id go into the text, so the id is the one value that
    // is too long.
    page.push_back({.id = id, .handle = "alice", .content = "launch post " + id.substr(0, 3)});
  }
  nitter.SetHandler([&](const RecordedRequest&) { return Html(Page(page)); });

  worker.runCycle(Context::Background());

  const std::string prefix = "[MonitorWorker] Error UPSERTing tweet " + too_long + ": ";
  int errors = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("Error") != std::string::npos) {
      ++errors;
      // The line must begin with the prefix; the rest is the database's own wording, of which only
      // the presence is checked.
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      EXPECT_GT(line.size(), prefix.size()) << "the database's message follows";
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(logs.Count("[MonitorWorker] Successfully Upserted 4/5 tweets to the database."), 1u);
  EXPECT_EQ(logs.lines().back(), "[MonitorWorker] Scrape cycle completed.");
  EXPECT_EQ(StoredTweets().size(), 4u);
}

TEST_F(MonitorWorkerTest, NoActiveMonitorsSkipsTheCycle) {
  AddMonitor("paused", "paused", /*active=*/false);
  worker.runCycle(Context::Background());
  // A cycle without monitors ends with the "Skipping" line in place of "Scrape cycle completed."
  EXPECT_THAT(logs.lines(), ElementsAre("[MonitorWorker] Starting scrape cycle...",
                                        "[MonitorWorker] No active monitors found. Skipping cycle."));
  EXPECT_EQ(nitter.request_count(), 0u);
  EXPECT_TRUE(Pauses().empty());
}

TEST_F(MonitorWorkerTest, FailuresAreLoggedAndTheCycleGoesOn) {
  AddMonitor("", "gone");
  AddMonitor("", "busy");
  // Two kinds of failure with different messages: a 404 is reported as an unexpected status, a 503
  // as an unavailable target. The cycle must outlive both, whichever comes first.
  nitter.SetHandler([](const RecordedRequest& r) {
    return r.target == "/gone" ? FakeResponse::Text(404, "not found") : FakeResponse::Text(503, "busy");
  });
  worker.runCycle(Context::Background());
  EXPECT_EQ(
      logs.Count("[MonitorWorker] Error scraping " + nitter.url() + "/gone: unexpected status code: 404"),
      1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Error scraping " + nitter.url() +
                       "/busy: scraper target unavailable (503)"),
            1u);
  EXPECT_EQ(logs.lines().back(), "[MonitorWorker] Scrape cycle completed.");
  EXPECT_EQ(Pauses().size(), 2u) << "a failed page is followed by the usual pause";

  // The monitor list cannot be read: the cycle ends there.
  db.Sql("DROP TABLE competitor_monitors");
  // A second capture, so that the two lines expected below are not mixed with those of the first
  // cycle.
  LogCapture fresh;
  worker.runCycle(Context::Background());
  auto lines = fresh.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[MonitorWorker] Starting scrape cycle...");
  EXPECT_THAT(lines[1], HasSubstr("[MonitorWorker] Error fetching active monitors: "));
  // Still the two requests of the first cycle: without a list nothing is fetched.
  EXPECT_EQ(nitter.request_count(), 2u);
}

TEST_F(MonitorWorkerTest, ErrorPagesAreFailuresAndTheNextInstanceServesThePage) {
  AddMonitor("", "alice");
  nitter.SetHandler([](const RecordedRequest&) {
    return Html(Page({{.id = "7", .handle = "alice", .content = "from the second instance"}}));
  });
  // The first instance answers 200 with its rate-limit panel, which parses as "no tweets".
  FakeHttpServer walled([](const RecordedRequest&) {
    return Html(R"(<html><body><div class="error-panel"><span>Instance has been rate limited.</span></div></body></html>)");
  });
  // The setting has a blank after the comma and a slash at its end. The log lines expected below
  // show neither, so both have to be dropped before the path is appended.
  MonitorWorker failover(monitors, tweets, walled.url() + ", " + nitter.url() + "/", Options());

  failover.runCycle(Context::Background());

  // The page is announced once although two instances are asked for it, and the first one's error
  // line ends by saying that the next is asked.
  EXPECT_THAT(logs.lines(),
              ElementsAre("[MonitorWorker] Starting scrape cycle...",
                          "[MonitorWorker] Scraping timeline for account @alice",
                          "[MonitorWorker] Error scraping " + walled.url() +
                              "/alice: nitter error page (rate limit page); asking the next instance",
                          "[MonitorWorker] Extracted 1 tweets from " + nitter.url() + "/alice",
                          "[MonitorWorker] Successfully Upserted 1/1 tweets to the database.",
                          "[MonitorWorker] Scrape cycle completed."));
  auto stored = StoredTweets();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "from the second instance");
  // The page counts for the instance that served it, named by its place in the list.
  EXPECT_THAT(PagesByInstance(failover), ElementsAre(std::pair{std::string("0"), 0u}, std::pair{std::string("1"), 1u}));
  EXPECT_EQ(failover.collection_ages().OldestWaitingSeconds(), 0) << "the monitor was collected";

  // Alone, an instance's error page is logged once, with the instance and the kind, and stores nothing.
  MonitorWorker alone(monitors, tweets, walled.url(), Options());
  LogCapture fresh;
  alone.runCycle(Context::Background());
  EXPECT_EQ(fresh.Count("[MonitorWorker] Error scraping " + walled.url() +
                        "/alice: nitter error page (rate limit page)"),
            1u);
  EXPECT_EQ(fresh.Count("[MonitorWorker] Extracted 0 tweets from " + walled.url() + "/alice"), 0u);
  // The one tweet is left from the failover run above; the error page added none.
  EXPECT_EQ(StoredTweets().size(), 1u);
  EXPECT_THAT(PagesByInstance(alone), ElementsAre(std::pair{std::string("0"), 0u}));
  EXPECT_GT(alone.collection_ages().OldestWaitingSeconds(), 0) << "an error page leaves the monitor waiting";
}

TEST_F(MonitorWorkerTest, StartRunsACycleAtOnceAndStopsBetweenMonitors) {
  AddMonitor("", "alice");
  AddMonitor("", "bob");
  std::stop_source stop;
  // The stop arrives while the first page is being fetched.
  nitter.SetHandler([&](const RecordedRequest&) {
    stop.request_stop();
    return Html(Page({}));
  });

  // Called on the test's own thread, so the test gets any further only if Start heeds the stop:
  // the next tick is an hour away.
  worker.Start(stop.get_token(), 1h);

  EXPECT_EQ(nitter.request_count(), 1u);
  EXPECT_EQ(Pauses().size(), 1u) << "the page under way finishes with its pause";
  auto lines = logs.lines();
  // Two lines for the loop, one for the start of the cycle and three for the single page; the
  // "completed" line is missing because the second monitor was not reached.
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[MonitorWorker] Starting background scraping loop every 1h0m0s");
  EXPECT_EQ(lines[1], "[MonitorWorker] Starting scrape cycle...");
  // Cut off at "@" because either account may be the first; this test does not fix the order.
  EXPECT_THAT(lines[2], HasSubstr("[MonitorWorker] Scraping timeline for account @"));
  EXPECT_THAT(lines[4], HasSubstr("[MonitorWorker] Successfully Upserted 0/0"));
  EXPECT_EQ(lines[5], "[MonitorWorker] Stopping background scraping loop");
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 0u);
}

TEST_F(MonitorWorkerTest, StartRunsACycleEveryInterval) {
  AddMonitor("", "alice");
  std::stop_source stop;
  // Start blocks until it is stopped, so it runs in a fiber on a thread of its own while the test
  // watches the requests.
  std::thread loop([&] { platform::RunInFiber([&] { worker.Start(stop.get_token(), 200ms); }); });
  // The result is kept and asserted only after the join. An ASSERT that failed here would leave
  // the test with the thread still joinable, and its destructor would end the whole process.
  const bool ticked = nitter.WaitForRequests(3);
  stop.request_stop();
  loop.join();
  ASSERT_TRUE(ticked);

  auto lines = logs.lines();
  EXPECT_EQ(lines.front(), "[MonitorWorker] Starting background scraping loop every 200ms");
  EXPECT_EQ(lines.back(), "[MonitorWorker] Stopping background scraping loop");
  // One monitor means one request per cycle, so the third request proves that two cycles were
  // completed. The third cycle may be cut short by the stop.
  EXPECT_GE(logs.Count("[MonitorWorker] Scrape cycle completed."), 2u);
}

// Two servers: the leader's lock session is cut (as by an idle time-out or a pooler) after its first
// page. It stops before fetching another, and the server that takes the lead next fetches them all
// again in a cycle of its own; no page is fetched by both at once.
TEST_F(MonitorWorkerTest, ServerThatLosesTheLeadMidCycleStopsBeforeItsNextPage) {
  AddMonitor("", "alice");
  AddMonitor("", "bob");
  AddMonitor("", "carol");
  auto new_lead = [&] {
    return std::make_unique<Lead>("MonitorWorker", std::make_unique<platform::pg::SessionLock>(db.url(), kMonitorLeadKey));
  };
  // Both compete for the same lock key, each through a session of its own, just as two servers
  // would.
  auto first_lead = new_lead(), second_lead = new_lead();
  // The tail shared by two queries: one ends the sessions holding the lock, the other counts them.
  // pg_locks covers the whole database cluster, hence the filter on the current database, which
  // leaves holders of the same key in other databases alone.
  const std::string holders = "FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                              std::to_string(kMonitorLeadKey) +
                              " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  scraper::ScraperClientOptions cut_after_first;
  // The pause comes after a page has been stored and before the next is begun, which makes it the
  // point at which to take the lead away mid-cycle.
  cut_after_first.sleep = [&](std::chrono::milliseconds) {
    db.Sql("SELECT pg_terminate_backend(pid) " + holders);
    // pg_terminate_backend only signals the session, so this waits until the lock is really gone,
    // for 200 * 50 ms = 10 s at most. Otherwise the worker might still find itself leading.
    for (int i = 0; i < 200 && db.Value("SELECT count(*) " + holders) != "0"; ++i) std::this_thread::sleep_for(50ms);
  };
  MonitorWorker first(monitors, tweets, nitter.url(), cut_after_first);
  ASSERT_TRUE(first_lead->Holds(Context::Background()));
  ASSERT_FALSE(second_lead->Holds(Context::Background()));

  first.runCycle(Context::Background(), first_lead.get());
  EXPECT_EQ(nitter.request_count(), 1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Lost the lead, stopping this cycle"), 1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 0u);
  EXPECT_GT(first.collection_ages().OldestWaitingSeconds(), 0) << "two monitors wait";

  ASSERT_TRUE(second_lead->Holds(Context::Background()));
  worker.runCycle(Context::Background(), second_lead.get());
  // One page by the first server and then all three by the second, which does not know what the
  // first had fetched.
  EXPECT_EQ(nitter.request_count(), 4u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 1u);

  // Ticks that the first server does not lead: nothing waits on it any more.
  std::stop_source stop;
  // second_lead still holds the lock, so no tick of this loop may fetch anything: the request
  // count has to stay at 4. The ticks only let the first worker drop the ages of monitors it no
  // longer answers for.
  std::thread loop([&] { platform::RunInFiber([&] { first.Start(stop.get_token(), 20ms, first_lead.get()); }); });
  // Waits for up to 250 * 20 ms = 5 s, but ends as soon as the age is 0. The checks come after the
  // join, so that a failure cannot leave the thread running.
  for (int i = 0; i < 250 && first.collection_ages().OldestWaitingSeconds() > 0; ++i) std::this_thread::sleep_for(20ms);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(first.collection_ages().OldestWaitingSeconds(), 0);
  EXPECT_EQ(nitter.request_count(), 4u);
}

// Several Nitter instances behind one worker. Pauses are not slept: they move the clock the worker
// paces by, and each fake notes that clock's time at every request it receives.
class SeveralInstancesTest : public MonitorWorkerTest {
 protected:
  using Answer = std::function<FakeResponse(std::size_t instance, const RecordedRequest&)>;

  // `n` fakes. The first request of each waits (10 s at most) until every instance has one under
  // way, which only fetches side by side bring about.
  void StartInstances(std::size_t n, Answer answer = {}) {
    // resize keeps entries that are already there, so a test that starts instances twice has to
    // clear `asked` in between.
    asked.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // `i`, `n` and `answer` are captured by value, since the handlers run long after this call
      // has returned.
      instances.push_back(std::make_unique<FakeHttpServer>([this, i, n, answer](const RecordedRequest& r) {
        std::unique_lock lock(mu);
        asked[i].push_back(clock.now.load());
        ++in_flight;
        max_in_flight = std::max(max_in_flight, in_flight);
        // Holds back the first request of each instance only. wait_for releases `mu` while it
        // waits, which lets the other instances' requests in to be counted.
        if (asked[i].size() == 1) {
          if (in_flight == n) all_at_once.notify_all();
          // Tests the peak and not `in_flight`: the first handler to leave lowers `in_flight`
          // again, and one that woke after it would no longer see `n` and would sit out the ten
          // seconds.
          all_at_once.wait_for(lock, 10s, [&] { return max_in_flight == n; });
        }
        --in_flight;
        // `answer` runs without the lock, because it may itself wait for another instance's
        // handler, which needs `mu` to get out of its own wait.
        lock.unlock();
        return answer ? answer(i, r) : Html(Page({}));
      }));
    }
  }

  scraper::ScraperClientOptions PacedOptions() {
    scraper::ScraperClientOptions o = testsupport::ScraperOptionsOn(clock, 7);
    // All lanes share this one clock, so a pause in one lane moves the time for the others as
    // well. Nothing else advances it here, so differences between noted times are made up of
    // pauses alone.
    o.sleep = [this](std::chrono::milliseconds d) { clock.Advance(d); };
    return o;
  }

  std::string Setting() const {
    std::string setting;
    // The order of the list matters: an instance's index here is the name under which
    // pages_by_instance reports it, "0" for the first.
    for (const auto& instance : instances) setting += (setting.empty() ? "" : ",") + instance->url();
    return setting;
  }

  std::size_t RequestsInAll() const {
    std::size_t n = 0;
    for (const auto& instance : instances) n += instance->request_count();
    return n;
  }

  // Each instance's requests, one after another, came at least `pause` apart on the worker's clock.
  void ExpectPacedApart(std::chrono::milliseconds pause) {
    std::lock_guard lock(mu);
    // Compares neighbours within one instance only; requests to different instances may come at
    // the same moment.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      for (std::size_t k = 1; k < asked[i].size(); ++k) {
        EXPECT_GE(asked[i][k] - asked[i][k - 1], pause) << "instance " << i << ", request " << k;
      }
    }
  }

  testsupport::ManualClock clock;
  std::vector<std::unique_ptr<FakeHttpServer>> instances;
  std::vector<std::vector<std::chrono::steady_clock::time_point>> asked;  // per instance, under mu
  std::size_t in_flight = 0;                                              // under mu
  std::size_t max_in_flight = 0;                                          // under mu
  std::condition_variable all_at_once;
};

TEST_F(SeveralInstancesTest, PagesOfACycleAreSpreadOverTheInstancesEachPacedOnItsOwn) {
  struct Case {
    std::size_t instances;
  };
  for (const Case c : {Case{1}, Case{3}}) {
    SCOPED_TRACE(testing::Message() << c.instances << " instances");
    db.Sql("DELETE FROM competitor_monitors");
    instances.clear();
    // Has to go together with the servers: the barrier in StartInstances acts when a list reaches
    // size 1, and a list with old entries would never do so again.
    asked.clear();
    max_in_flight = 0;
    StartInstances(c.instances);
    constexpr int kMonitors = 12;
    // One monitor per user and no handle twice, so no page is shared and twelve monitors must give
    // exactly twelve requests.
    for (int user = 1; user <= kMonitors; ++user) AddMonitorOf(user, "h" + std::to_string(user));
    MonitorWorker several(monitors, tweets, Setting(), PacedOptions());
    LogCapture fresh;

    several.runCycle(Context::Background());

    EXPECT_EQ(RequestsInAll(), static_cast<std::size_t>(kMonitors));
    EXPECT_EQ(fresh.Count("[MonitorWorker] Successfully Upserted 0/0 tweets to the database."),
              static_cast<std::size_t>(kMonitors));
    EXPECT_EQ(fresh.Count("[MonitorWorker] Scrape cycle completed."), 1u);
    EXPECT_EQ(several.collection_ages().OldestWaitingSeconds(), 0);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(max_in_flight, c.instances) << "one page under way per instance at once";
    }
    std::uint64_t pages = 0;
    for (const auto& place : several.source().pages_by_instance()) {
      // Holds however the remaining pages fall, because the barrier keeps each instance's first
      // request open until every instance has received one.
      EXPECT_GT(place.pages, 0u) << "instance " << place.instance << " served none";
      pages += place.pages;
    }
    EXPECT_EQ(pages, static_cast<std::uint64_t>(kMonitors));
    ExpectPacedApart(3000ms);
  }
}

TEST_F(SeveralInstancesTest, AFailingInstanceLeavesItsPagesToTheOthers) {
  // Only the middle one of the three fails, so a page it drops can go to either neighbour.
  StartInstances(3, [](std::size_t instance, const RecordedRequest&) {
    return instance == 1 ? FakeResponse::Text(503, "busy") : Html(Page({}));
  });
  constexpr int kMonitors = 9;
  for (int user = 1; user <= kMonitors; ++user) AddMonitorOf(user, "h" + std::to_string(user));
  MonitorWorker several(monitors, tweets, Setting(), PacedOptions());

  several.runCycle(Context::Background());

  EXPECT_EQ(logs.Count("[MonitorWorker] Successfully Upserted 0/0 tweets to the database."),
            static_cast<std::size_t>(kMonitors));
  EXPECT_EQ(several.collection_ages().OldestWaitingSeconds(), 0) << "every monitor was collected";
  EXPECT_THAT(PagesByInstance(several)[1], (std::pair{std::string("1"), 0u}));
  // Each request the failing instance answered was followed by asking another instance; its
  // breaker then keeps it out of the way.
  const std::size_t failed = instances[1]->request_count();
  EXPECT_GE(failed, 1u);
  std::size_t failovers = 0;
  for (const std::string& line : logs.lines()) {
    if (line.find("Error") == std::string::npos) continue;
    // The ending is the proof that no page was given up: an error with no instance left to ask is
    // logged without it.
    EXPECT_THAT(line, testing::EndsWith("; asking the next instance")) << "a page was lost";
    // Only answers with status 503 are counted, as these are what the instance's request count can
    // be matched with. Errors of another kind need only have the right ending.
    if (line.find(": scraper target unavailable (503); asking") != std::string::npos) ++failovers;
  }
  EXPECT_EQ(failovers, failed);
  ExpectPacedApart(2000ms);  // the failing instance's pause after a failure is the shorter one
}

TEST_F(SeveralInstancesTest, LosingTheLeadMidCycleStopsEveryInstancesFetches) {
  const std::string holders = "FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                              std::to_string(kMonitorLeadKey) +
                              " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  // Separate from the fixture's `mu`, which guards the request records and has been released by
  // the time this handler runs.
  std::mutex cut_mu;
  std::condition_variable cut_cv;
  bool cut = false;
  // While every instance serves its first page, the first one cuts the lock's session; the others
  // answer once it is gone.
  StartInstances(3, [&](std::size_t instance, const RecordedRequest&) {
    // The barrier has let all three first requests arrive before any handler gets here, so the
    // lead is lost with exactly three pages under way.
    if (instance == 0) {
      platform::RunInFiber([&] {
        db.Sql("SELECT pg_terminate_backend(pid) " + holders);
        for (int i = 0; i < 200 && db.Value("SELECT count(*) " + holders) != "0"; ++i) {
          std::this_thread::sleep_for(50ms);
        }
      });
      std::lock_guard lock(cut_mu);
      cut = true;
      cut_cv.notify_all();
    } else {
      std::unique_lock lock(cut_mu);
      // Without this wait, a lane could finish its page while the lock is still held and rightly
      // fetch another, which would spoil the count of three.
      cut_cv.wait_for(lock, 10s, [&] { return cut; });
    }
    return Html(Page({}));
  });
  // Three pages are under way and six monitors are left over, so the cycle ends because of the
  // lost lead and not for want of work.
  constexpr int kMonitors = 9;
  for (int user = 1; user <= kMonitors; ++user) AddMonitorOf(user, "h" + std::to_string(user));
  Lead lead("MonitorWorker", std::make_unique<platform::pg::SessionLock>(db.url(), kMonitorLeadKey));
  ASSERT_TRUE(lead.Holds(Context::Background()));
  MonitorWorker several(monitors, tweets, Setting(), PacedOptions());

  several.runCycle(Context::Background(), &lead);

  EXPECT_TRUE(cut);
  EXPECT_EQ(RequestsInAll(), 3u) << "no instance was asked for a page after the lead was gone";
  // Once for the cycle, although three lanes stop.
  EXPECT_EQ(logs.Count("[MonitorWorker] Lost the lead, stopping this cycle"), 1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 0u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Successfully Upserted 0/0 tweets to the database."), RequestsInAll())
      << "the pages under way were stored";
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("Error"), std::string::npos) << line;
}

TEST_F(MonitorWorkerTest, ACycleThatOutlastsItsIntervalResumesWhereItStopped) {
  for (int user = 1; user <= 5; ++user) AddMonitorOf(user, "h" + std::to_string(user));
  testsupport::ManualClock clock;
  scraper::ScraperClientOptions o;
  o.sleep = [&](std::chrono::milliseconds d) { clock.Advance(d); };
  MonitorWorker paced(monitors, tweets, nitter.url(), o);
  // `until` has to be read on the same clock that the pauses advance. The limit used below lies 1
  // ms ahead and a pause takes at least 3000 ms, so it has passed as soon as the first monitor is
  // done.
  paced.SetClock([&] { return clock.now.load(); });
  // Every interval ends before the first pause does: each call serves one monitor.
  auto interval_ending_at_once = [&] { paced.runCycle(Context::Background(), nullptr, clock.now.load() + 1ms); };

  interval_ending_at_once();
  EXPECT_THAT(Sent(), ElementsAre("/h1"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle outlasted its interval; it resumes at the next tick with the 4 "
                       "monitors not reached"),
            1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 0u);
  // Calls two to five serve h2 to h5. The fifth finds no monitor left over and counts as completed
  // although its limit has passed as well: one "Starting" line, four "Resuming" lines and one
  // "completed" line for five calls.
  for (int i = 0; i < 4; ++i) interval_ending_at_once();
  EXPECT_THAT(Sent(), ElementsAre("/h1", "/h2", "/h3", "/h4", "/h5")) << "each call went on with the next one";
  EXPECT_EQ(logs.Count("[MonitorWorker] Starting scrape cycle..."), 1u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Resuming scrape cycle..."), 4u);
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 1u) << "the last one reached the end";

  // A new cycle; the monitor created while it is stopped has not been reached either, and being new
  // it comes first.
  interval_ending_at_once();
  AddMonitorOf(6, "h6");
  // No limit this time, so the call finishes the stopped cycle: h6 as the new one, then h2 to h5,
  // while h1 is passed over because it was reached before the stop.
  paced.runCycle(Context::Background());
  std::vector<std::string> sent = Sent();
  // Five requests from the first cycle, one from the stopped call and five from its resumption.
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_THAT(std::vector<std::string>(sent.begin() + 5, sent.end()),
              ElementsAre("/h1", "/h6", "/h2", "/h3", "/h4", "/h5"));
  EXPECT_EQ(logs.Count("[MonitorWorker] Scrape cycle completed."), 2u);

  // A cycle that completes leaves nothing behind: the next one is a whole pass again.
  paced.runCycle(Context::Background(), nullptr, clock.now.load() + 1h);
  sent = Sent();
  ASSERT_EQ(sent.size(), 17u);
  // h6 is last now: it was on the previous list, is no longer new and takes the turn of its user.
  EXPECT_THAT(std::vector<std::string>(sent.begin() + 11, sent.end()),
              ElementsAre("/h1", "/h2", "/h3", "/h4", "/h5", "/h6"));
  // The first call, the one before h6 was created and the last one each began a cycle; the others
  // resumed one.
  EXPECT_EQ(logs.Count("[MonitorWorker] Starting scrape cycle..."), 3u);
}

}  // namespace
}  // namespace worker
