#pragma once
// Background collection of the tweets that users' competitor monitors watch: once at start and then
// every interval, each active monitor's Nitter page (account timeline, keyword search, or keyword
// search within one account) is fetched, parsed and upserted into the tweet store.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "repository/competitor_monitor_repository.hpp"
#include "repository/tweet_repository.hpp"
#include "scraper/client.hpp"
#include "scraper/instances.hpp"
#include "worker/cycle_stats.hpp"
#include "scraper/parser.hpp"
#include "worker/lead.hpp"

namespace worker {

// The Nitter page a monitor yields, and the line that announces it.
struct MonitorPage {
  std::string url;
  std::string log_line;
};

// The page for keyword `keyword` and handle `handle` under `baseUrl`; nullopt when both are empty.
// The handle goes into a timeline URL as one escaped path segment; keyword and handle go into a search
// URL as query-value text. The log line shows them unescaped.
std::optional<MonitorPage> PageForMonitor(std::string_view baseUrl, std::string_view keyword,
                                          std::string_view handle);

// The tweet-store record of a parsed tweet, crawled at `crawled_at`.
model::Tweet TweetFromParsed(const scraper::ParsedTweet& parsed, platform::Time crawled_at);

class MonitorWorker {
 public:
  // `baseUrl`: scheme and host of the Nitter instance (optionally a path prefix), no trailing "/"; or
  // several such addresses separated by commas, tried in turn (see scraper::NitterInstances).
  MonitorWorker(repository::CompetitorMonitorRepository& repo, repository::TweetRepository& tweetRepo,
                const std::string& baseUrl, const scraper::ScraperClientOptions& client_options = {});
  MonitorWorker(const MonitorWorker&) = delete;
  MonitorWorker& operator=(const MonitorWorker&) = delete;

  // Runs one cycle at once and then one per tick of `interval` (positive) in the calling fiber until
  // `stop` is requested, then returns. A page fetch under way is finished first; a pause ends at once.
  // With `lead`, a cycle runs only while this server holds it.
  void Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead = nullptr);

  // One pass over all active monitors, in turns across users; a page that several monitors share is
  // fetched once, and a monitor deleted or paused since the pass began is passed over. Ends early,
  // between monitors, once `ctx` is done or, with `lead`, before a page once this server no longer
  // holds it.
  void runCycle(const platform::Context& ctx, Lead* lead = nullptr);

  // Fetches, parses and stores the page at `path` (as "/alice"), logging the outcome.
  void scrapeAndLog(std::string_view path);

  // For metrics.
  const CycleStats& stats() const { return cycle_stats_; }
  // The breaker state of each Nitter instance's client, in the order of the setting.
  std::vector<platform::BreakerState> breaker_states() {
    std::vector<platform::BreakerState> states;
    for (std::size_t i = 0; i < nitter->size(); ++i) states.push_back(nitter->client(i).breaker_state());
    return states;
  }

 private:
  // Whether the monitor is still there and active; a failure to tell counts as no.
  bool StillActive(const model::CompetitorMonitor& monitor);

  repository::CompetitorMonitorRepository& repo;
  repository::TweetRepository& tweetRepo;
  std::unique_ptr<scraper::NitterInstances> nitter;  // a scraper client per instance
  CycleStats cycle_stats_;
};

// A worker with a scraper client of its own; the caller owns it.
std::unique_ptr<MonitorWorker> NewMonitorWorker(repository::CompetitorMonitorRepository& repo,
                                                repository::TweetRepository& tweetRepo,
                                                const std::string& baseUrl,
                                                const scraper::ScraperClientOptions& client_options = {});

}  // namespace worker
