#include "scraper/instances.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// The "timeline-item" class makes DetectErrorPage accept this page before it looks for any error
// text.
constexpr std::string_view kPage =
    R"(<html><body><div class="timeline"><div class="timeline-item"><a class="tweet-link" href="/a/status/1#m"></a>)"
    R"(<div class="tweet-content">hello</div></div></div></body></html>)";
// Matches two kinds at once, the words "rate limited" and the class "error-panel". DetectErrorPage
// tests the words first, so the expected name is "rate limit page" and not "error panel".
constexpr std::string_view kRateLimitPanel =
    R"(<html><body><div class="error-panel"><span>Instance has been rate limited.</span></div></body></html>)";

FakeResponse Html(std::string_view body) { return FakeResponse::Text(200, std::string(body), "text/html"); }

std::unique_ptr<NitterInstances> InstancesOf(std::vector<std::string> bases, ManualClock& clock) {
  return std::make_unique<NitterInstances>(std::move(bases), ScraperOptionsOn(clock, 3));
}

// Fetches `path`, recording the failovers as "url: message".
std::pair<InstancePage, std::vector<std::string>> FetchLogged(NitterInstances& nitter, std::string_view path) {
  std::vector<std::string> failovers;
  InstancePage page = nitter.Fetch(path, [&](const std::string& url, const platform::Error& e) {
    failovers.push_back(url + ": " + e.message());
  });
  return {std::move(page), std::move(failovers)};
}

TEST(ParseInstanceList, SplitsAtCommas) {
  struct Case {
    std::string setting;
    std::vector<std::string> bases;
  };
  // The second case loses both trailing slashes but keeps port and path. In the last one both
  // halves around the comma are empty, so no entry is found and the setting itself comes back.
  const std::vector<Case> cases = {
      {"https://nitter.net", {"https://nitter.net"}},
      {"https://a.example/, http://b.example:8080/nitter//", {"https://a.example", "http://b.example:8080/nitter"}},
      {" https://a.example ,,https://b.example,", {"https://a.example", "https://b.example"}},
      {"", {""}},
      {",", {","}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInstanceList(c.setting), c.bases) << c.setting;
  }
}

// Fetched side by side, an instance keeps its own pause after each answer, whichever fetcher asks
// it; pauses move the test's clock instead of being slept.
TEST(NitterInstances, PacedFetchesKeepEachInstancesPauseWhoeverAsks) {
  FakeHttpServer first([](const RecordedRequest&) { return FakeResponse::Text(503, "busy"); });
  FakeHttpServer second([](const RecordedRequest&) { return Html(kPage); });
  ManualClock clock;
  std::vector<long> pauses;
  ScraperClientOptions options = ScraperOptionsOn(clock, 3);
  options.sleep = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    clock.Advance(d);
  };
  NitterInstances nitter({first.url(), second.url()}, options);
  const InstancePauses paced{.page_min_ms = 3000, .page_max_ms = 8000, .failure_min_ms = 2000, .failure_max_ms = 5000};
  std::vector<std::string> failovers;
  auto log = [&](const std::string& url, const platform::Error& e) { failovers.push_back(url + ": " + e.message()); };

  // The first instance's failure hands the page to the second, at once: neither has answered yet.
  InstancePage page = nitter.FetchPaced(0, "/a", paced, log, {});
  ASSERT_TRUE(page.body.ok()) << page.body.error().message();
  EXPECT_EQ(page.instance, 1u);
  EXPECT_EQ(failovers, std::vector<std::string>{first.url() + "/a: scraper target unavailable (503)"});
  EXPECT_TRUE(pauses.empty());

  // The second instance's own fetcher waits for the pause after that answer.
  page = nitter.FetchPaced(1, "/b", paced, log, {});
  ASSERT_TRUE(page.body.ok());
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0], 3000);
  EXPECT_LT(pauses[0], 8000);

  // The first one is asked again once its pause after the failure is over, and hands the page on.
  page = nitter.FetchPaced(0, "/c", paced, log, {});
  EXPECT_EQ(page.instance, 1u);
  EXPECT_EQ(first.request_count(), 2u);

  // A stop during the wait for a turn sends nothing.
  std::stop_source stop;
  stop.request_stop();
  page = nitter.FetchPaced(1, "/d", paced, log, stop.get_token());
  ASSERT_FALSE(page.body.ok());
  EXPECT_TRUE(page.body.error().Is(ErrStoppedBeforeTurn));
  EXPECT_EQ(second.request_count(), 3u);
}

TEST(NitterInstances, ARateLimitedInstanceHandsThePageToTheNext) {
  FakeHttpServer first([](const RecordedRequest&) { return Html(kRateLimitPanel); });
  FakeHttpServer second([](const RecordedRequest&) { return Html(kPage); });
  ManualClock clock;
  auto nitter = InstancesOf({first.url(), second.url()}, clock);

  auto [page, failovers] = FetchLogged(*nitter, "/alice");
  ASSERT_TRUE(page.body.ok()) << page.body.error().message();
  EXPECT_EQ(page.body.value(), kPage);
  EXPECT_EQ(page.url, second.url() + "/alice");
  EXPECT_EQ(failovers, std::vector<std::string>{first.url() + "/alice: nitter error page (rate limit page)"});

  // The instance that served the page is asked first from now on.
  EXPECT_EQ(nitter->UrlFor("/bob"), second.url() + "/bob");
  auto [again, none] = FetchLogged(*nitter, "/bob");
  ASSERT_TRUE(again.body.ok());
  EXPECT_TRUE(none.empty());
  // The first server saw only "/alice"; the second saw "/alice" and "/bob". A second request at
  // the first server would mean the preferred index was not stored.
  EXPECT_EQ(first.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 2u);
}

TEST(NitterInstances, EveryKindOfFailureMovesOnAndNothingOfItIsReturned) {
  struct Case {
    std::string name;
    FakeHttpServer::Handler handler;
    std::string_view tag;
  };
  // The handlers below capture this by reference, so it is declared ahead of the cases and
  // outlives them.
  const std::string big(30 * 1000 * 1000, 'x');
  // An empty tag means only that the fetch must fail, without checking the kind. The redirect
  // handler answers every path alike, "/loop" included, so the chain ends only when the client
  // gives up.
  const std::vector<Case> cases = {
      {"429", [](const RecordedRequest&) { return FakeResponse::Text(429, "slow down"); }, ErrRateLimited},
      {"404", [](const RecordedRequest&) { return FakeResponse::Text(404, "<html></html>"); }, ""},
      {"error panel", [](const RecordedRequest&) { return Html(kRateLimitPanel); }, ErrErrorPage},
      {"search disabled", [](const RecordedRequest&) { return FakeResponse::Text(200, "Search has been disabled"); },
       ErrErrorPage},
      {"challenge",
       [](const RecordedRequest&) { return Html("<html><head><title>Just a moment...</title></head></html>"); },
       ErrErrorPage},
      {"json body", [](const RecordedRequest&) { return FakeResponse::Json(200, R"({"tweets":[]})"); }, ErrErrorPage},
      {"redirect loop", [](const RecordedRequest&) { return FakeResponse::Redirect(302, "/loop"); },
       platform::kErrHttpTooManyRedirects},
      {"30 MB page",
       [&big](const RecordedRequest&) {
         std::string body = "<html><body>" + big;
         return Html(body);
       },
       platform::kErrHttpBodyTooLarge},
      {"30 MB gzipped page",
       [&big](const RecordedRequest&) {
         FakeResponse r = Html("<html><body>" + big);
         // A run of one repeated byte compresses to a tiny fraction of its size, so the same error
         // here shows that the limit holds for the unpacked body.
         r.gzip = true;
         return r;
       },
       platform::kErrHttpBodyTooLarge},
  };
  for (const Case& c : cases) {
    // New servers and clients for every case keep one case's failures from adding up in the
    // breaker of the next.
    FakeHttpServer bad(c.handler);
    FakeHttpServer good([](const RecordedRequest&) { return Html(kPage); });
    ManualClock clock;

    // Alone, the instance's failure is the answer, tagged by its kind.
    auto alone = InstancesOf({bad.url()}, clock)->Fetch("/alice");
    ASSERT_FALSE(alone.body.ok()) << c.name;
    EXPECT_EQ(alone.url, bad.url() + "/alice") << c.name;
    if (!c.tag.empty()) {
      EXPECT_TRUE(alone.body.error().Is(c.tag)) << c.name << ": " << alone.body.error().message();
    }

    // Ahead of a working one, it only costs a failover.
    auto [page, failovers] = FetchLogged(*InstancesOf({bad.url(), good.url()}, clock), "/alice");
    ASSERT_TRUE(page.body.ok()) << c.name;
    EXPECT_EQ(page.body.value(), kPage) << c.name;
    EXPECT_EQ(failovers.size(), 1u) << c.name;
  }
}

TEST(NitterInstances, WhenAllFailTheLastOnesFailureIsReturned) {
  FakeHttpServer first([](const RecordedRequest&) { return FakeResponse::Text(503, "down"); });
  FakeHttpServer second([](const RecordedRequest&) { return FakeResponse::Text(429, "slow"); });
  ManualClock clock;
  auto nitter = InstancesOf({first.url(), second.url()}, clock);
  auto [page, failovers] = FetchLogged(*nitter, "/i/status/42");
  ASSERT_FALSE(page.body.ok());
  EXPECT_EQ(page.body.error().message(), "scraper hit rate limit (429)");
  EXPECT_EQ(page.url, second.url() + "/i/status/42");
  // Only the first failure reaches the observer, since it is told just before another instance is
  // asked. The second one's failure comes back in the page.
  EXPECT_EQ(failovers, std::vector<std::string>{first.url() + "/i/status/42: scraper target unavailable (503)"});
  EXPECT_EQ(nitter->UrlFor("/x"), first.url() + "/x");  // none worked: the order stays
}

TEST(NitterInstances, EachInstanceHasItsOwnBreaker) {
  // Shared by the handler and the test body, which changes it while the server is up; declared
  // before the server so that it outlives the handler.
  std::atomic<int> first_status{503};
  FakeHttpServer first([&](const RecordedRequest&) {
    return first_status == 200 ? Html(kPage) : FakeResponse::Text(first_status.load(), "down");
  });
  FakeHttpServer second([](const RecordedRequest&) { return Html(kPage); });
  ManualClock clock;
  auto nitter = InstancesOf({first.url(), second.url()}, clock);

  // The first instance fails three times in a row: its breaker opens; the second one's stays closed.
  for (int i = 0; i < 3; ++i) {
    // Asks the client directly, because Fetch would succeed at the second instance on the first
    // round, prefer it from then on and leave the first with a single failure. It also leaves the
    // preferred index at 0, so the fetch below still starts at the first instance.
    EXPECT_TRUE(nitter->client(0).FetchPage(first.url() + "/alice").error().Is(ErrUnavailable));
  }
  EXPECT_EQ(nitter->client(0).breaker_state(), platform::BreakerState::kOpen);
  EXPECT_EQ(nitter->client(1).breaker_state(), platform::BreakerState::kClosed);

  // While it is open, a fetch skips it without a request and the second serves the page.
  auto [page, failovers] = FetchLogged(*nitter, "/alice");
  ASSERT_TRUE(page.body.ok());
  EXPECT_EQ(failovers, std::vector<std::string>{first.url() + "/alice: scraper circuit breaker is open"});
  // Still the three direct requests: the open breaker refused the fourth without reaching the
  // server.
  EXPECT_EQ(first.request_count(), 3u);

  // An error page counts toward the breaker of the instance that served it.
  FakeHttpServer walled([](const RecordedRequest&) { return Html(kRateLimitPanel); });
  auto other = InstancesOf({walled.url(), second.url()}, clock);
  for (int i = 0; i < 3; ++i) {
    // These answers have status 200, so it is the content of the page that makes them failures.
    EXPECT_TRUE(other->client(0).FetchPage(walled.url() + "/a").error().Is(ErrErrorPage));
  }
  EXPECT_EQ(other->client(0).breaker_state(), platform::BreakerState::kOpen);

  // A minute later the first instance gets its trial again, when the fetch reaches it.
  clock.Advance(61s);
  // Set before the trial request, which would otherwise meet another 503. The trial also goes to
  // the client directly, as the fetch above made the second instance the preferred one.
  first_status = 200;
  auto trial = nitter->client(0).FetchPage(first.url() + "/alice");
  ASSERT_TRUE(trial.ok());
  EXPECT_EQ(nitter->client(0).breaker_state(), platform::BreakerState::kClosed);
}

TEST(NitterInstances, OneInstanceFetchesExactlyAsItsClient) {
  FakeHttpServer only([](const RecordedRequest& r) {
    return r.Path() == "/empty" ? FakeResponse::Text(200, "") : FakeResponse::Text(404, "missing");
  });
  ManualClock clock;
  auto nitter = InstancesOf({only.url()}, clock);
  auto [missing, failovers] = FetchLogged(*nitter, "/gone");
  ASSERT_FALSE(missing.body.ok());
  EXPECT_EQ(missing.body.error().message(), "unexpected status code: 404");
  // With one instance the loop in Fetch ends after its first round, so the observer is not called
  // even though the fetch failed.
  EXPECT_TRUE(failovers.empty());
  auto empty = nitter->Fetch("/empty");  // an empty 200 is an empty page, as before
  ASSERT_TRUE(empty.body.ok());
  EXPECT_EQ(empty.body.value(), "");
}

}  // namespace
}  // namespace scraper
