#pragma once
// Background collection of the tweets that users' competitor monitors watch: once at start and then
// every interval, each active monitor's posts (account timeline, keyword search, or keyword search
// within one account) are read from the post source (Nitter or X's API) and upserted into the tweet
// store.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
#include "worker/collection_ages.hpp"
#include "worker/cycle_stats.hpp"
#include "scraper/parser.hpp"
#include "scraper/source.hpp"
#include "worker/lead.hpp"

namespace worker {

// The Nitter page a monitor yields, and the line that announces it. The URL is also what tells
// monitors that share a page apart, whatever the source.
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
  // A worker reading from `source`.
  MonitorWorker(repository::CompetitorMonitorRepository& repo, repository::TweetRepository& tweetRepo,
                std::unique_ptr<scraper::PostSource> source);
  MonitorWorker(const MonitorWorker&) = delete;
  MonitorWorker& operator=(const MonitorWorker&) = delete;

  using Clock = std::chrono::steady_clock;

  // Runs one cycle at once and then one per tick of `interval` (positive) in the calling fiber until
  // `stop` is requested, then returns. A page fetch under way is finished first; a pause ends at once.
  // With `lead`, a cycle runs only while this server holds it. A cycle still running at the next tick
  // stops there and resumes at once (the tick was due) where it stopped.
  void Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead = nullptr);

  // One pass over all active monitors, in turns across users; a page that several monitors share is
  // fetched once, and a monitor deleted or paused since the pass began is passed over. The source's
  // lanes (one per Nitter instance that is up) fetch side by side, each taking the next monitor when
  // it is free. Ends early, between monitors, once `ctx` is done, when the source can serve nothing
  // more in this cycle (read budget spent, rate limit, access refused: the next cycle's turns then
  // begin with the user whose monitor was not served), with `lead` before a page once this server no
  // longer holds it (every lane stops), or once `until` has passed after its first monitor: the next
  // call then resumes the cycle with the monitors it did not reach (and those created meanwhile).
  void runCycle(const platform::Context& ctx, Lead* lead = nullptr, std::optional<Clock::time_point> until = {});

  // The clock `until` is read on (default: the steady clock); for tests.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // For metrics.
  const CycleStats& stats() const { return cycle_stats_; }
  const scraper::PostSource& source() const { return *source_; }
  const CollectionAges& collection_ages() const { return collection_ages_; }
  // The breaker state of each of the source's breakers (one per Nitter instance, in the order of the
  // setting; one for X's API).
  std::vector<platform::BreakerState> breaker_states() { return source_->breaker_states(); }

 private:
  struct Cycle;
  // One lane's share of a cycle: the next monitor not taken yet, until none is left or the cycle ends.
  void FetchInTurn(Cycle& cycle, scraper::PostSource& lane);
  // Whether this server still leads; one lane asks at a time, as the lock's session serves one.
  bool KeepsLeadFor(Cycle& cycle);
  // Whether the monitor is still there and active; a failure to tell counts as no.
  bool StillActive(const model::CompetitorMonitor& monitor);
  void PutNewMonitorsFirst(std::vector<model::CompetitorMonitor>& monitors);
  // Reads and stores the monitor's posts through `lane`, logging the outcome; returns why the source
  // stopped, if it did.
  scraper::SourceStop CollectAndLog(const platform::Context& ctx, scraper::PostSource& lane,
                                    const model::CompetitorMonitor& monitor);
  void Store(const scraper::SourcePage& page);

  repository::CompetitorMonitorRepository& repo;
  repository::TweetRepository& tweetRepo;
  std::unique_ptr<scraper::PostSource> source_;
  // The monitors a cycle that outlasted its interval, or that its source stopped, reached: its
  // resumption passes them over.
  std::set<std::array<std::uint8_t, 16>> reached_;
  // The monitors of the last list; empty after a start or a change of lead.
  std::set<std::array<std::uint8_t, 16>> listed_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  CycleStats cycle_stats_;
  CollectionAges collection_ages_;
};

// A worker with a scraper client of its own; the caller owns it.
std::unique_ptr<MonitorWorker> NewMonitorWorker(repository::CompetitorMonitorRepository& repo,
                                                repository::TweetRepository& tweetRepo,
                                                const std::string& baseUrl,
                                                const scraper::ScraperClientOptions& client_options = {});

}  // namespace worker
