#include "worker/monitor_worker.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "platform/http/types.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "worker/ticker.hpp"

namespace worker {
namespace {

// Pause after every page, so the instance sees a browsing pace rather than a burst.
constexpr int kPageDelayMinMs = 3000;
constexpr int kPageDelayMaxMs = 8000;

// Database calls are not bound to the worker's stop: a statement under way runs to its end, and
// cancellation is noticed between monitors only.
platform::Context Db() {
  return platform::Context::Background();
}

}  // namespace

std::optional<MonitorPage> PageForMonitor(std::string_view baseUrl, std::string_view keyword,
                                          std::string_view handle) {
  using platform::http::PathEscape;
  using platform::http::QueryEscape;
  if (!handle.empty() && (keyword.empty() || keyword == handle)) {
    return MonitorPage{fmt::format("{}/{}", baseUrl, PathEscape(handle)),
                       fmt::format("[MonitorWorker] Scraping timeline for account @{}", handle)};
  }
  if (!handle.empty()) {
    // "+" and "%3A" are written out: the query reads `keyword from:handle`.
    return MonitorPage{
        fmt::format("{}/search?f=tweets&q={}+from%3A{}", baseUrl, QueryEscape(keyword), QueryEscape(handle)),
        fmt::format("[MonitorWorker] Scraping combo: '{}' from @{}", keyword, handle)};
  }
  if (!keyword.empty()) {
    return MonitorPage{fmt::format("{}/search?f=tweets&q={}", baseUrl, QueryEscape(keyword)),
                       fmt::format("[MonitorWorker] Scraping global search for keyword: '{}'", keyword)};
  }
  return std::nullopt;
}

model::Tweet TweetFromParsed(const scraper::ParsedTweet& parsed, platform::Time crawled_at) {
  model::Tweet t;
  t.x_tweet_id = parsed.id;
  t.author_handle = parsed.handle;
  t.content = parsed.content;
  t.posted_at = parsed.created_at;
  t.like_count = parsed.likes;
  t.retweet_count = parsed.retweets;
  t.reply_count = parsed.replies;
  t.crawl_queue = "normal";
  t.is_processed = false;
  t.last_crawled_at = crawled_at;
  return t;
}

MonitorWorker::MonitorWorker(repository::CompetitorMonitorRepository& repo,
                             repository::TweetRepository& tweetRepo, const std::string& baseUrl,
                             const scraper::ScraperClientOptions& client_options)
    : repo(repo),
      tweetRepo(tweetRepo),
      nitter(
          std::make_unique<scraper::NitterInstances>(scraper::ParseInstanceList(baseUrl), client_options)) {}

void MonitorWorker::Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead) {
  platform::log::Printf("[MonitorWorker] Starting background scraping loop every {}",
                        platform::FormatDuration(interval));
  Ticker ticker(interval);
  const platform::Context ctx(stop);
  if (!lead || lead->Holds(ctx)) runCycle(ctx, lead);
  while (ticker.Wait(stop)) {
    if (!lead || lead->Holds(ctx)) runCycle(ctx, lead);
  }
  platform::log::Line("[MonitorWorker] Stopping background scraping loop");
}

void MonitorWorker::runCycle(const platform::Context& ctx, Lead* lead) {
  CycleTimer timer(cycle_stats_);
  platform::log::Line("[MonitorWorker] Starting scrape cycle...");
  auto monitors = repo.ListAllActive(Db());
  if (!monitors.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error fetching active monitors: {}", monitors.error().message());
    return;
  }
  if (monitors->empty()) {
    platform::log::Line("[MonitorWorker] No active monitors found. Skipping cycle.");
    return;
  }
  // The list comes in turns across users. A page that several monitors share (same account or
  // keyword) is fetched once per cycle, for the first of them that is still active when reached.
  std::unordered_set<std::string> fetched;
  for (const model::CompetitorMonitor& monitor : monitors.value()) {
    if (ctx.Done()) {
      return;
    }
    // The page's path, to be asked of the instances in turn.
    auto page = PageForMonitor("", monitor.brand_name, monitor.x_handle);
    if (!page || fetched.contains(page->url) || !StillActive(monitor)) {
      continue;
    }
    // Asked once per page fetched, when one is about to be.
    if (!KeepsLead(lead, ctx)) {
      return;
    }
    fetched.insert(page->url);
    platform::log::Line(page->log_line);
    scrapeAndLog(page->url);
    nitter->JitterDelay(kPageDelayMinMs, kPageDelayMaxMs, ctx.stop_token());
  }
  platform::log::Line("[MonitorWorker] Scrape cycle completed.");
}

bool MonitorWorker::StillActive(const model::CompetitorMonitor& monitor) {
  // A cycle can outlast the list by hours: a monitor deleted or paused meanwhile is dropped at once.
  auto active = repo.IsActive(Db(), monitor.id);
  if (!active.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error checking monitor {}: {}", monitor.id.String(), active.error().message());
    return false;
  }
  return active.value();
}

void MonitorWorker::scrapeAndLog(std::string_view path) {
  // An instance that failed before another was asked gets its own line, so that a dead or walled
  // instance shows in the log although the page arrived.
  auto fetched = nitter->Fetch(path, [](const std::string& url, const platform::Error& error) {
    platform::log::Printf("[MonitorWorker] Error scraping {}: {}; asking the next instance", url,
                          error.message());
  });
  const std::string& url = fetched.url;
  if (!fetched.body.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error scraping {}: {}", url, fetched.body.error().message());
    return;
  }
  auto tweets = scraper::ParseTimeline(fetched.body.value());
  if (!tweets.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error parsing HTML for {}: {}", url, tweets.error().message());
    return;
  }
  platform::log::Printf("[MonitorWorker] Extracted {} tweets from {}", tweets->size(), url);
  std::size_t stored = 0;
  for (const scraper::ParsedTweet& parsed : tweets.value()) {
    model::Tweet tweet = TweetFromParsed(parsed, platform::Time::Now());
    platform::Status st = tweetRepo.Upsert(Db(), tweet);
    if (!st.ok()) {
      cycle_stats_.errors.Add();
      platform::log::Printf("[MonitorWorker] Error UPSERTing tweet {}: {}", tweet.x_tweet_id,
                            st.error().message());
      continue;
    }
    ++stored;
    cycle_stats_.items.Add();
  }
  platform::log::Printf("[MonitorWorker] Successfully Upserted {}/{} tweets to the database.", stored,
                        tweets->size());
}

std::unique_ptr<MonitorWorker> NewMonitorWorker(repository::CompetitorMonitorRepository& repo,
                                                repository::TweetRepository& tweetRepo,
                                                const std::string& baseUrl,
                                                const scraper::ScraperClientOptions& client_options) {
  return std::make_unique<MonitorWorker>(repo, tweetRepo, baseUrl, client_options);
}

}  // namespace worker
