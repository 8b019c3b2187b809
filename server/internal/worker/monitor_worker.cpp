#include "worker/monitor_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "worker/ticker.hpp"

namespace worker {
namespace {

// Database calls are not bound to the worker's stop: a statement under way runs to its end, and
// cancellation is noticed between monitors only.
platform::Context Db() {
  return platform::Context::Background();
}

}  // namespace

std::optional<MonitorPage> PageForMonitor(std::string_view baseUrl, std::string_view keyword,
                                          std::string_view handle) {
  if (!handle.empty() && (keyword.empty() || keyword == handle)) {
    return MonitorPage{fmt::format("{}{}", baseUrl, scraper::NitterAccountPath(handle)),
                       fmt::format("[MonitorWorker] Scraping timeline for account @{}", handle)};
  }
  if (!handle.empty()) {
    return MonitorPage{fmt::format("{}{}", baseUrl, scraper::NitterSearchInAccountPath(keyword, handle)),
                       fmt::format("[MonitorWorker] Scraping combo: '{}' from @{}", keyword, handle)};
  }
  if (!keyword.empty()) {
    return MonitorPage{fmt::format("{}{}", baseUrl, scraper::NitterSearchPath(keyword)),
                       fmt::format("[MonitorWorker] Scraping global search for keyword: '{}'", keyword)};
  }
  return std::nullopt;
}

// Fields not set here, such as author_id and heat_score, keep the record's defaults. A tweet shown
// without a date carries a zero posted_at.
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
    : MonitorWorker(repo, tweetRepo,
                    std::make_unique<scraper::NitterSource>(baseUrl, client_options, "[MonitorWorker]")) {}

MonitorWorker::MonitorWorker(repository::CompetitorMonitorRepository& repo,
                             repository::TweetRepository& tweetRepo, std::unique_ptr<scraper::PostSource> source)
    : repo(repo), tweetRepo(tweetRepo), source_(std::move(source)) {}

// What the lanes of one cycle share. All of them run on the worker's fiber thread, one at a time
// between waits, so plain fields do.
struct MonitorWorker::Cycle {
  platform::Context ctx;  // ends with the worker's stop, or for every lane once one lost the lead
  Lead* lead = nullptr;
  std::optional<Clock::time_point> until;
  std::vector<model::CompetitorMonitor>* monitors = nullptr;
  std::size_t next = 0;  // the first monitor no lane has taken
  std::unordered_set<std::string> fetched;  // pages fetched or under way in this cycle
  bool ended = false;      // no lane takes another monitor
  bool outlasted = false;  // ended as `until` passed
  bool lost_lead = false;
  bool source_stopped = false;
  bool asking_lead = false;  // a lane's lead check is under way
  platform::FiberWaitList lead_asked;
};

void MonitorWorker::Start(const std::stop_token& stop, std::chrono::nanoseconds interval, Lead* lead) {
  platform::log::Printf("[MonitorWorker] Starting background scraping loop every {}",
                        platform::FormatDuration(interval));
  Ticker ticker(interval);
  const platform::Context ctx(stop);
  if (!lead || lead->Holds(ctx)) runCycle(ctx, lead, ticker.next_tick());
  while (ticker.Wait(stop)) {
    if (!lead || lead->Holds(ctx)) {
      runCycle(ctx, lead, ticker.next_tick());
    } else {
      collection_ages_.Forget();  // another server collects: nothing waits on this one
      reached_.clear();
      listed_.clear();
    }
  }
  platform::log::Line("[MonitorWorker] Stopping background scraping loop");
}

void MonitorWorker::runCycle(const platform::Context& ctx, Lead* lead, std::optional<Clock::time_point> until) {
  CycleTimer timer(cycle_stats_);
  const bool resuming = !reached_.empty();
  platform::log::Line(resuming ? "[MonitorWorker] Resuming scrape cycle..."
                               : "[MonitorWorker] Starting scrape cycle...");
  auto monitors = repo.ListAllActive(Db());
  if (!monitors.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error fetching active monitors: {}", monitors.error().message());
    return;
  }
  collection_ages_.BeginCycle(monitors.value());
  if (monitors->empty()) {
    platform::log::Line("[MonitorWorker] No active monitors found. Skipping cycle.");
    reached_.clear();
    return;
  }
  // The list comes in turns across users. A cycle that outlasted its interval or that the source
  // stopped goes on at the next tick with the monitors it did not reach, those created meanwhile
  // among them, so every monitor is served once before any is served again. A page that several
  // monitors share (same account or keyword) is fetched once per cycle, for the first of them that
  // is still active when reached.
  if (resuming) {
    std::erase_if(monitors.value(),
                  [&](const model::CompetitorMonitor& m) { return reached_.contains(m.id.bytes()); });
  }
  PutNewMonitorsFirst(monitors.value());
  source_->BeginCycle();

  Cycle cycle{.ctx = ctx, .lead = lead, .until = until, .monitors = &monitors.value()};
  const std::vector<scraper::PostSource*> lanes = source_->Lanes();
  if (lanes.size() == 1) {
    FetchInTurn(cycle, *lanes.front());
  } else {
    // A lost lead ends every lane's wait at once, not only the worker's stop.
    std::stop_source lanes_stop;
    std::stop_callback stop_with_worker(ctx.stop_token(), [&lanes_stop] { lanes_stop.request_stop(); });
    cycle.ctx = ctx.WithStop(lanes_stop.get_token());
    std::vector<std::function<void()>> fetchers;
    for (scraper::PostSource* lane : lanes) {
      fetchers.emplace_back([this, &cycle, &lanes_stop, lane] {
        FetchInTurn(cycle, *lane);
        if (cycle.lost_lead) lanes_stop.request_stop();
      });
    }
    platform::RunTogether(std::move(fetchers));
  }

  // After a lost lead another server's cycles went on: the next one here starts afresh.
  if (cycle.lost_lead) {
    reached_.clear();
    return;
  }
  if (cycle.source_stopped) return;
  if (cycle.outlasted) {
    platform::log::Printf(
        "[MonitorWorker] Scrape cycle outlasted its interval; it resumes at the next tick with the {} "
        "monitors not reached",
        monitors->size() - cycle.next);
    return;
  }
  reached_.clear();
  if (cycle.ended) return;
  platform::log::Line("[MonitorWorker] Scrape cycle completed.");
}

void MonitorWorker::FetchInTurn(Cycle& cycle, scraper::PostSource& lane) {
  std::vector<model::CompetitorMonitor>& monitors = *cycle.monitors;
  while (!cycle.ended && cycle.next < monitors.size()) {
    if (cycle.ctx.Done()) {
      cycle.ended = true;
      return;
    }
    // A cycle serves at least its first monitor, however late it began.
    if (cycle.until && cycle.next > 0 && now_() >= *cycle.until) {
      cycle.ended = cycle.outlasted = true;
      return;
    }
    const model::CompetitorMonitor& monitor = monitors[cycle.next++];
    reached_.insert(monitor.id.bytes());
    // The page's path stands for what is read, whatever the source.
    auto page = PageForMonitor("", monitor.brand_name, monitor.x_handle);
    if (!page || cycle.fetched.contains(page->url) || !StillActive(monitor)) {
      continue;
    }
    // Another lane may have taken the same page while this one asked.
    if (!cycle.fetched.insert(page->url).second) {
      continue;
    }
    // Asked once per page fetched, when one is about to be.
    if (!KeepsLeadFor(cycle)) {
      return;
    }
    platform::log::Line(page->log_line);
    if (CollectAndLog(cycle.ctx, lane, monitor) != scraper::SourceStop::kNone) {
      reached_.erase(monitor.id.bytes());  // not read: the next cycle begins with it
      cycle.ended = cycle.source_stopped = true;
      return;
    }
  }
}

bool MonitorWorker::KeepsLeadFor(Cycle& cycle) {
  while (cycle.asking_lead) {
    if (!cycle.lead_asked.Wait(cycle.ctx.stop_token())) {
      cycle.ended = true;
      return false;
    }
  }
  if (cycle.lost_lead) return false;
  cycle.asking_lead = true;
  const bool kept = KeepsLead(cycle.lead, cycle.ctx);
  cycle.asking_lead = false;
  cycle.lead_asked.NotifyAll();
  if (!kept) {
    cycle.lost_lead = cycle.ended = true;
  }
  return kept;
}

// Monitors not in the last list (created or set active since) go to the front, so that a new one is
// first collected within a few pages of the next tick rather than after every monitor listed before
// it. The first list after a start or a change of lead has none.
void MonitorWorker::PutNewMonitorsFirst(std::vector<model::CompetitorMonitor>& monitors) {
  std::set<std::array<std::uint8_t, 16>> listed;
  for (const model::CompetitorMonitor& m : monitors) listed.insert(m.id.bytes());
  if (!listed_.empty()) {
    std::stable_partition(monitors.begin(), monitors.end(),
                          [&](const model::CompetitorMonitor& m) { return !listed_.contains(m.id.bytes()); });
  }
  listed_ = std::move(listed);
}

bool MonitorWorker::StillActive(const model::CompetitorMonitor& monitor) {
  // A cycle can outlast the list by hours: a monitor deleted or paused meanwhile is dropped at once.
  auto active = repo.IsActive(Db(), monitor.id);
  if (!active.ok()) {
    cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Error checking monitor {}: {}", monitor.id.String(), active.error().message());
    return false;
  }
  if (!active.value()) collection_ages_.Dropped(monitor.id);
  return active.value();
}

scraper::SourceStop MonitorWorker::CollectAndLog(const platform::Context& ctx, scraper::PostSource& lane,
                                                 const model::CompetitorMonitor& monitor) {
  const std::string& keyword = monitor.brand_name;
  const std::string& handle = monitor.x_handle;
  scraper::SourcePage page;
  if (!handle.empty() && (keyword.empty() || keyword == handle)) {
    page = lane.AccountPosts(ctx, handle);
  } else if (!handle.empty()) {
    page = lane.SearchInAccount(ctx, keyword, handle);
  } else {
    page = lane.Search(ctx, keyword);
  }
  if (!page.posts.ok() && page.posts.error().Is(scraper::ErrStoppedBeforeTurn)) {
    return scraper::SourceStop::kNone;  // the cycle is over: nothing was asked
  }
  if (page.stop != scraper::SourceStop::kNone) {
    // One line per cycle: the cycle ends here, and a spent budget is no failure.
    if (page.stop != scraper::SourceStop::kBudget) cycle_stats_.errors.Add();
    platform::log::Printf("[MonitorWorker] Cycle stopped at {}: {}; the next cycle resumes there", page.where,
                          page.posts.error().message());
    return page.stop;
  }
  if (!page.posts.ok()) {
    cycle_stats_.errors.Add();
    if (page.arrived) {
      platform::log::Printf("[MonitorWorker] Error parsing HTML for {}: {}", page.where, page.posts.error().message());
    } else {
      platform::log::Printf("[MonitorWorker] Error scraping {}: {}", page.where, page.posts.error().message());
    }
  } else {
    Store(page);
    collection_ages_.Collected(monitor);
  }
  lane.PauseBetween(scraper::PostSource::Pause::kAfterPage, ctx.stop_token());
  return scraper::SourceStop::kNone;
}

void MonitorWorker::Store(const scraper::SourcePage& page) {
  const std::vector<scraper::ParsedTweet>& tweets = page.posts.value();
  platform::log::Printf("[MonitorWorker] Extracted {} tweets from {}", tweets.size(), page.where);
  std::size_t stored = 0;
  for (const scraper::ParsedTweet& parsed : tweets) {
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
                        tweets.size());
}

std::unique_ptr<MonitorWorker> NewMonitorWorker(repository::CompetitorMonitorRepository& repo,
                                                repository::TweetRepository& tweetRepo,
                                                const std::string& baseUrl,
                                                const scraper::ScraperClientOptions& client_options) {
  return std::make_unique<MonitorWorker>(repo, tweetRepo, baseUrl, client_options);
}

}  // namespace worker
