/*
 * Drives ScraperClient over real HTTP connections to a FakeHttpServer, whose handler scripts the
 * answers and whose request log shows what was sent. A ManualClock supplies the breaker's time, so
 * its open minute passes by Advance instead of by waiting. Request counts are checked beside
 * results because they tell a call refused by the breaker from one that failed on the wire. A
 * client's breaker carries failures from one fetch to the next, so the order of fetches on a
 * shared client matters, and cases that need a clean count build a new one.
 */
#include "scraper/client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fiber.hpp"
#include "scraper/parser.hpp"
#include "support/fake_http_server.hpp"
#include "support/scraper_clock.hpp"

namespace scraper {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::ManualClock;
using testsupport::RecordedRequest;

constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

// The clock is taken by reference so that a test can advance it after the client is built. The
// fixed default seed makes the draws repeat from run to run.
std::unique_ptr<ScraperClient> ClientWith(ManualClock& clock, std::uint64_t seed = 7) {
  return NewScraperClient(ScraperOptionsOn(clock, seed));
}

// The URL of a port on which nothing listens any more.
std::string DeadUrl() {
  // Starting and stopping a server yields a port that was free a moment ago, so a connection to it
  // is refused without a hard-coded number.
  FakeHttpServer gone;
  std::string url = gone.url() + "/alice";
  gone.Stop();
  return url;
}

TEST(ScraperClient, SendsBrowserHeadersAndNoCookies) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Text(200, "<html>page</html>", "text/html; charset=utf-8");
    // Each answer offers a cookie, so the Cookie check below shows that the client does not send
    // it back on the following fetches.
    r.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    return r;
  });
  ManualClock clock;
  auto client = ClientWith(clock);
  for (int i = 0; i < 30; ++i) {
    auto body = client->Fetch(fake.url() + "/alice");
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(body.value(), "<html>page</html>");
  }
  std::set<std::string> agents;
  for (const auto& req : fake.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/alice");
    std::string agent = req.Header("User-Agent");
    EXPECT_NE(std::find(userAgents.begin(), userAgents.end(), agent), userAgents.end()) << agent;
    agents.insert(agent);
    EXPECT_EQ(req.Header("Accept"), kAccept);
    EXPECT_EQ(req.Header("Accept-Language"), "en-US,en;q=0.5");
    // This header comes from the accept_gzip option of the HTTP client, not from the ones
    // FetchOnce adds.
    EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(req.HasHeader("Cookie"));
  }
  // Thirty draws from five values would hardly all agree, and the fixed seed keeps the outcome the
  // same on each run.
  EXPECT_GT(agents.size(), 1u);  // drawn per request, not fixed per client
}

TEST(ScraperClient, StatusCodes) {
  struct Case {
    int status;
    std::string body;
    std::string_view tag;      // empty: no tag expected
    std::string_view message;  // empty: success expected
  };
  // 200 and 299 are the ends of the accepted range, and an empty body is no failure. The 304 shows
  // that it is reported like any other status instead of being followed.
  const Case cases[] = {
      {200, "<html>ok</html>", {}, {}},
      {200, "", {}, {}},
      {204, "", {}, {}},
      {299, "odd but fine", {}, {}},
      {429, "slow down", ErrRateLimited, "scraper hit rate limit (429)"},
      {503, "down", ErrUnavailable, "scraper target unavailable (503)"},
      {404, "missing", {}, "unexpected status code: 404"},
      {500, "boom", {}, "unexpected status code: 500"},
      {304, "", {}, "unexpected status code: 304"},
  };
  for (const auto& c : cases) {
    // Server and client are new for each case. On a shared client the 429, 503 and 404 would be
    // three failures in a row, and the 500 case would meet an open breaker.
    FakeHttpServer fake([&](const RecordedRequest&) { return FakeResponse::Text(c.status, c.body); });
    ManualClock clock;
    auto got = ClientWith(clock)->Fetch(fake.url() + "/search?f=tweets&q=acme");
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << c.status << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.body) << c.status;
    } else {
      ASSERT_FALSE(got.ok()) << c.status;
      EXPECT_EQ(got.error().message(), c.message);
      if (!c.tag.empty()) {
        EXPECT_TRUE(got.error().Is(c.tag)) << c.status;
      }
    }
  }
}

TEST(ScraperClient, FollowsRedirectsToTheFinalPage) {
  FakeHttpServer fake([](const RecordedRequest& req) {
    // Both Locations are relative and are resolved against the hop before. The final body names
    // the path that was served, which proves that the chain ended at /alice.
    if (req.Path() == "/old") return FakeResponse::Redirect(301, "/moved");
    if (req.Path() == "/moved") return FakeResponse::Redirect(302, "/alice");
    return FakeResponse::Text(200, "final page of " + req.Path());
  });
  ManualClock clock;
  auto got = ClientWith(clock)->Fetch(fake.url() + "/old");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "final page of /alice");
}

TEST(ScraperClient, ARedirectLoopFailsOnTheTenthRedirect) {
  // The target is the requested URL itself, so it passes the host check each time and only the
  // redirect count can end the chain.
  FakeHttpServer fake([](const RecordedRequest&) { return FakeResponse::Redirect(302, "/loop"); });
  ManualClock clock;
  auto got = ClientWith(clock)->Fetch(fake.url() + "/loop");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(platform::kErrHttpTooManyRedirects)) << got.error().message();
  EXPECT_EQ(fake.request_count(), 10u);  // the first request and nine redirects followed
}

TEST(ScraperClient, FollowsRedirectsOnlyOnTheInstancesHost) {
  FakeHttpServer elsewhere([](const RecordedRequest&) { return FakeResponse::Text(200, "elsewhere"); });
  // The handler is created before the server's address is known. It captures this string by
  // reference, and the string is filled in ahead of the first fetch.
  std::string self;  // the instance's own address, known once it listens
  FakeHttpServer fake([&](const RecordedRequest& req) {
    if (req.Path() == "/absolute") return FakeResponse::Redirect(302, self + "/alice");
    if (req.Path() == "/other-host") return FakeResponse::Redirect(302, elsewhere.url() + "/alice");
    if (req.Path() == "/other-name") return FakeResponse::Redirect(301, "http://localhost:" + std::to_string(elsewhere.port()) + "/a");
    if (req.Path() == "/other-port") return FakeResponse::Redirect(307, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/a");
    if (req.Path() == "/scheme-relative") return FakeResponse::Redirect(302, "//evil.invalid/alice");
    // This URL parses, since unsupported schemes are let through on purpose, and is then turned
    // down because only http and https are accepted.
    if (req.Path() == "/other-scheme") return FakeResponse::Redirect(302, "ftp://127.0.0.1/alice");
    return FakeResponse::Text(200, "page " + req.Path());
  });
  self = fake.url();
  ManualClock clock;
  auto client = ClientWith(clock);
  auto same = client->Fetch(fake.url() + "/absolute");
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same.value(), "page /alice");

  // Each path gets its own client: with a shared one, the fourth path would fail with
  // ErrCircuitOpen instead of ErrOffsiteRedirect.
  for (std::string path : {"/other-host", "/other-name", "/other-port", "/scheme-relative", "/other-scheme"}) {
    auto got = ClientWith(clock)->Fetch(fake.url() + path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().Is(ErrOffsiteRedirect)) << path << ": " << got.error().message();
  }
  // Three of the five targets point at this server, so a count of zero shows that the check comes
  // before anything is sent.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // Each such page is a failure: three in a row open the breaker.
  for (int i = 0; i < 3; ++i) (void)client->Fetch(fake.url() + "/other-host");
  // /alice would answer 200 here, so a failure can only come from the breaker.
  auto refused = client->Fetch(fake.url() + "/alice");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrCircuitOpen));
}

TEST(ScraperClient, InflatesGzipAndKeepsABodyCutShort) {
  const std::string page(200000, 'x');
  FakeHttpServer fake([&](const RecordedRequest& req) {
    FakeResponse r = FakeResponse::Text(200, page, "text/html");
    if (req.Path() == "/gzip") {
      r.gzip = true;
    } else {
      r.cut_body_at = 5000;  // then the connection closes mid-body
    }
    return r;
  });
  ManualClock clock;
  auto client = ClientWith(clock);
  auto gz = client->Fetch(fake.url() + "/gzip");
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  EXPECT_EQ(gz.value(), page);
  auto cut = client->Fetch(fake.url() + "/cut");
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  // FetchOnce turns only the size-bound error into a failure, so after a dropped connection the
  // 5000 bytes that arrived, out of 200000, are the result.
  EXPECT_EQ(cut.value(), page.substr(0, 5000));
}

TEST(ScraperClient, BreakerOpensOnTheThirdFailureInARowAndRecoversAfterAMinute) {
  // Atomic because the handler runs on the server's side while the test thread changes the value.
  std::atomic<int> status{200};
  FakeHttpServer fake([&](const RecordedRequest&) { return FakeResponse::Text(status.load(), "page"); });
  ManualClock clock;
  auto client = ClientWith(clock);
  const std::string url = fake.url() + "/alice";

  // The three failures differ in kind, a plain status, a tagged status and a refused connection,
  // to show that the breaker counts them alike.
  status = 404;
  EXPECT_FALSE(client->Fetch(url).ok());
  status = 429;
  EXPECT_FALSE(client->Fetch(url).ok());
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);
  EXPECT_FALSE(client->Fetch(DeadUrl()).ok());  // a connection error counts too
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kOpen);

  status = 200;
  // One second short of the 60 the breaker stays open.
  clock.Advance(59s);
  auto refused = client->Fetch(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "scraper circuit breaker is open");
  EXPECT_TRUE(refused.error().Is(ErrCircuitOpen));
  // Only the 404 and the 429 reached this server; the third failure went to the dead port.
  EXPECT_EQ(fake.request_count(), 2u);  // refused without touching the network

  // After the open minute one trial goes through; its success closes the breaker.
  clock.Advance(2s);
  // 59 + 2 = 61 seconds have passed since the breaker opened.
  auto trial = client->Fetch(url);
  ASSERT_TRUE(trial.ok()) << trial.error().message();
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);

  // Counting starts afresh: two failures leave it closed, the third opens it.
  status = 503;
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrCircuitOpen));
  // Two before the breaker opened, one trial and three answers of 503; the two refused calls add
  // nothing.
  EXPECT_EQ(fake.request_count(), 6u);
}

TEST(ScraperClient, AFailedTrialOpensTheBreakerForAnotherMinute) {
  FakeHttpServer fake([](const RecordedRequest&) { return FakeResponse::Text(503, "down"); });
  ManualClock clock;
  auto client = ClientWith(clock);
  const std::string url = fake.url() + "/alice";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));
  }
  // Past the first open minute, so the next fetch is let through as the trial.
  clock.Advance(61s);
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));  // the trial
  EXPECT_EQ(fake.request_count(), 4u);
  // The open minute starts again at the failed trial. Counted from the first opening, 120 seconds
  // would have passed and this call would go through.
  clock.Advance(59s);
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrCircuitOpen));
  // Now 61 seconds after the failed trial, so a second trial is sent and becomes the server's
  // fifth request.
  clock.Advance(2s);
  EXPECT_TRUE(client->Fetch(url).error().Is(ErrUnavailable));
  EXPECT_EQ(fake.request_count(), 5u);
}

TEST(ScraperClient, HalfOpenAdmitsOneTrialAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> seen{0};
  FakeHttpServer fake([&](const RecordedRequest&) {
    // Requests one to three open the breaker, so the fourth to arrive is the trial. Holding its
    // answer back keeps the breaker half-open while the test makes another call.
    if (++seen == 4) {  // the half-open trial waits until the test lets it answer
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return FakeResponse::Text(200, "late page");
    }
    return FakeResponse::Text(503, "down");
  });
  ManualClock clock;
  auto client = ClientWith(clock);
  const std::string url = fake.url() + "/alice";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client->Fetch(url).ok());
  }
  clock.Advance(61s);
  // Starts as an error, so a trial that did not run fails the check below. The thread writes it,
  // and the test reads it only after join.
  platform::Result<std::string> trial = platform::Error("not run");
  // The trial needs a thread of its own, because the fetch does not return until the test sets
  // `release`.
  std::thread first([&] { trial = platform::RunInFiber([&] { return client->Fetch(url); }); });
  // Once the fourth request has arrived, the single half-open place is known to be taken. Without
  // this wait the second call could become the trial itself.
  ASSERT_TRUE(fake.WaitForRequests(4));

  // A second call while the trial runs gets the breaker's own refusal, not ErrCircuitOpen.
  auto second = client->Fetch(url);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(platform::kErrBreakerTooManyRequests)) << second.error().message();
  EXPECT_FALSE(second.error().Is(ErrCircuitOpen));
  {
    // `release` changes under the mutex that the waiting handler uses for its check, so the
    // wake-up cannot fall between that check and the wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_TRUE(trial.ok()) << trial.error().message();
  EXPECT_EQ(trial.value(), "late page");
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);
  // Three failures and the trial; the second call was refused without being sent.
  EXPECT_EQ(fake.request_count(), 4u);
}

TEST(ScraperClient, ASuccessBetweenFailuresKeepsTheBreakerClosed) {
  // Four failures in two pairs. The 200 between them resets the run; without that reset the 429
  // would be the third failure, and the 503 would be refused unsent.
  const std::vector<int> statuses = {500, 404, 200, 429, 503, 200};
  std::atomic<std::size_t> next{0};
  FakeHttpServer fake([&](const RecordedRequest&) { return FakeResponse::Text(statuses.at(next++), "page"); });
  ManualClock clock;
  auto client = ClientWith(clock);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto got = client->Fetch(fake.url() + "/alice");
    EXPECT_EQ(got.ok(), statuses[i] == 200) << i;
  }
  EXPECT_EQ(fake.request_count(), statuses.size());
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);
}

TEST(ScraperClient, AnUnusableUrlFailsWithoutSendingAndCounts) {
  ManualClock clock;
  auto client = ClientWith(clock);
  // The URL is rejected before any connection is made, but inside the guarded call, so three of
  // these open the breaker like failures on the wire.
  for (int i = 0; i < 3; ++i) {
    auto got = client->Fetch("::not a url::");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(platform::kErrHttpInvalidRequest)) << got.error().message();
  }
  // If it were sent, this request would end in a connection error at best; the tag shows that the
  // breaker answered first.
  EXPECT_TRUE(client->Fetch("http://127.0.0.1:1/").error().Is(ErrCircuitOpen));
}

TEST(ScraperClient, FetchPageRefusesWhatIsNoPageWhereFetchPassesItOn) {
  const std::string panel =
      R"(<html><body><div class="error-panel"><span>Tweet not found</span></div></body></html>)";
  FakeHttpServer fake([&](const RecordedRequest& r) {
    // One byte over the bound, the smallest body that FetchPage must refuse.
    if (r.Path() == "/big") return FakeResponse::Text(200, std::string(kMaxPageBytes + 1, 'x'), "text/html");
    return FakeResponse::Text(200, panel, "text/html");
  });
  ManualClock clock;
  auto client = ClientWith(clock);
  // Plain Fetch hands over both the error panel and the oversized body. To the breaker these are
  // successes, so the failures counted below start from zero.
  auto raw = client->Fetch(fake.url() + "/i/status/1");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value(), panel);
  auto big = client->Fetch(fake.url() + "/big");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), kMaxPageBytes + 1);

  auto page = client->FetchPage(fake.url() + "/i/status/1");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), "nitter error page (error panel)");
  EXPECT_TRUE(page.error().Is(ErrErrorPage));
  auto cut = client->FetchPage(fake.url() + "/big");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(platform::kErrHttpBodyTooLarge)) << cut.error().message();
  // The error panel and the oversized body make two failures in a row, one short of opening the
  // breaker.
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kClosed);
  EXPECT_FALSE(client->FetchPage(fake.url() + "/i/status/1").ok());  // the third failure in a row
  EXPECT_EQ(client->breaker_state(), platform::BreakerState::kOpen);
}

TEST(ScraperClient, JitterDelayDrawsWithinTheRange) {
  std::vector<std::chrono::milliseconds> slept;
  ScraperClientOptions o;
  o.seed = 42;
  // The hook records the pause instead of sleeping, so 2000 pauses of several seconds take no real
  // time.
  o.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  auto client = NewScraperClient(o);
  for (int i = 0; i < 2000; ++i) {
    client->JitterDelay(3000, 8000);
  }
  ASSERT_EQ(slept.size(), 2000u);
  auto [lo, hi] = std::minmax_element(slept.begin(), slept.end());
  EXPECT_GE(*lo, 3000ms);
  EXPECT_LT(*hi, 8000ms);
  // The range holds 5000 values, so about 2000 * 100 / 5000 = 40 draws are expected in its lowest
  // 100 ms and as many in its highest. The fixed seed keeps the result from varying.
  EXPECT_LT(*lo, 3100ms);  // the whole range is used
  EXPECT_GE(*hi, 7900ms);

  slept.clear();
  // The upper bound is excluded, so this range holds one value and the pause is exactly 2000 ms.
  client->JitterDelay(2000, 2001);
  client->JitterDelay(500, 500);  // an empty range pauses its lower bound
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{2000ms, 500ms}));
}

TEST(ScraperClient, ClientsSeededAlikeDrawAlike) {
  std::vector<std::chrono::milliseconds> a, b;
  ScraperClientOptions oa;
  oa.seed = 1234;
  oa.sleep = [&](std::chrono::milliseconds d) { a.push_back(d); };
  // The copy takes over the seed, and only the recording hook is replaced, so the two clients
  // differ in nothing that affects the draws.
  ScraperClientOptions ob = oa;
  ob.sleep = [&](std::chrono::milliseconds d) { b.push_back(d); };
  auto ca = NewScraperClient(oa);
  auto cb = NewScraperClient(ob);
  // Pauses and User-Agents come from the same generator, so the two clients agree only while both
  // make the same calls in the same order.
  for (int i = 0; i < 20; ++i) {
    ca->JitterDelay(2000, 5000);
    cb->JitterDelay(2000, 5000);
    EXPECT_EQ(ca->getRandomUserAgent(), cb->getRandomUserAgent());
  }
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace scraper
