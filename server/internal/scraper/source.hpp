#pragma once
// Where the workers read posts: a Nitter instance list (NitterSource) or X's API v2 (XSource). Both
// give the posts as ParsedTweet records, so the rest of the product does not care which one serves.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/breaker.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "scraper/instances.hpp"
#include "scraper/parser.hpp"
#include "scraper/x_api_client.hpp"

namespace scraper {

// Why a source can serve nothing more in this cycle, so that the worker ends it and starts the next
// one where it stopped.
enum class SourceStop {
  kNone,
  kBudget,       // the cycle's read budget is spent
  kRateLimited,  // the endpoint's window is used up until its reset
  kRefused,      // token, plan or credits refused, or the source's breaker is open
};

// One fetch's outcome.
struct SourcePage {
  std::string where;  // what was asked, for log lines: a page's URL, or the X request's description
  platform::Result<std::vector<ParsedTweet>> posts = std::vector<ParsedTweet>{};
  SourceStop stop = SourceStop::kNone;  // set with an error only
  bool arrived = false;  // the answer arrived: an error is then one of reading it, not of fetching it
  // Reading stopped at the cycle's read budget, part of which earlier reads had spent: the next
  // cycle's fresh budget would read more of the answer.
  bool cut_by_spent_budget = false;
};

// Counters for the metrics; read at any time.
struct SourceCounters {
  std::atomic<std::uint64_t> pages{0};       // pages (answers) that arrived whole
  std::atomic<std::uint64_t> posts_read{0};  // posts those pages held; on X, as charged
};

// Pages that arrived whole from one place the source reads: a Nitter instance by its place in the
// setting ("0", "1", ...), never its address; "api" for X.
struct InstancePages {
  std::string instance;
  std::uint64_t pages = 0;
};

class PostSource {
 public:
  // When the worker pauses: after a page that arrived, or after a fetch that failed.
  enum class Pause { kAfterPage, kAfterFailure };

  virtual ~PostSource() = default;

  // "nitter" or "x", for metrics and log lines.
  virtual std::string_view name() const = 0;
  // Called at the start of each worker cycle: renews the cycle's read budget.
  virtual void BeginCycle() {}

  // The recent posts of the account `handle`.
  virtual SourcePage AccountPosts(const platform::Context& ctx, std::string_view handle) = 0;
  // A search for `keyword` as text.
  virtual SourcePage Search(const platform::Context& ctx, std::string_view keyword) = 0;
  // A search for `keyword` among the posts of `handle`.
  virtual SourcePage SearchInAccount(const platform::Context& ctx, std::string_view keyword,
                                     std::string_view handle) = 0;
  // The posts of the thread of `post_id`, the post itself among them when the source shows it.
  virtual SourcePage Replies(const platform::Context& ctx, std::string_view post_id) = 0;
  // What `Replies` will ask, for the line announcing it.
  virtual std::string RepliesWhere(std::string_view post_id) const = 0;
  // How far back `Replies` sees: a post created longer ago than this before now may be missing from
  // its answer although it is in the thread. nullopt: no such bound.
  virtual std::optional<std::chrono::seconds> RepliesReach() const { return std::nullopt; }

  // The pause a worker takes between fetches; ends at once on `stop`.
  virtual void PauseBetween(Pause kind, const std::stop_token& stop) = 0;

  // What a worker fetches through side by side in a cycle: for a source of several places (Nitter
  // instances), one view per place whose breaker lets requests through, each asking its own place
  // first and pausing on its own; otherwise the source itself. The views live as long as the source.
  virtual std::vector<PostSource*> Lanes() { return {this}; }

  // The state of each breaker of the source, in a fixed order.
  virtual std::vector<platform::BreakerState> breaker_states() = 0;
  const SourceCounters& counters() const { return counters_; }
  // One entry per place, the same places in the same order for the life of the source.
  virtual std::vector<InstancePages> pages_by_instance() const { return {}; }

 protected:
  SourceCounters counters_;
};

// ---- Nitter ----------------------------------------------------------------------------------

// Paths of the Nitter pages, relative to an instance's base address. The handle is one escaped path
// segment of a timeline; keyword and handle are query-value text in a search.
std::string NitterAccountPath(std::string_view handle);
std::string NitterSearchPath(std::string_view keyword);
std::string NitterSearchInAccountPath(std::string_view keyword, std::string_view handle);
std::string NitterThreadPath(std::string_view post_id);

class NitterSource : public PostSource {
 public:
  // `instances`: the NITTER_BASE_URL setting (one address or a comma-separated list). With
  // `failover_log_prefix`, an instance that failed before the next one is asked gets a line.
  NitterSource(std::string_view instances, const ScraperClientOptions& options,
               std::string failover_log_prefix = {});
  ~NitterSource() override;

  std::string_view name() const override { return "nitter"; }
  SourcePage AccountPosts(const platform::Context& ctx, std::string_view handle) override;
  SourcePage Search(const platform::Context& ctx, std::string_view keyword) override;
  SourcePage SearchInAccount(const platform::Context& ctx, std::string_view keyword,
                             std::string_view handle) override;
  SourcePage Replies(const platform::Context& ctx, std::string_view post_id) override;
  std::string RepliesWhere(std::string_view post_id) const override;
  // 3 to 8 s after a page, 2 to 5 s after a failure.
  void PauseBetween(Pause kind, const std::stop_token& stop) override;
  std::vector<platform::BreakerState> breaker_states() override;
  std::vector<InstancePages> pages_by_instance() const override;
  // With several instances, one view per instance that is up (all down: the first one alone).
  std::vector<PostSource*> Lanes() override;

 private:
  class Lane;

  SourcePage FetchAndParse(const std::string& path);
  SourcePage FetchAndParseFrom(std::size_t home, const std::string& path, const std::stop_token& stop);
  SourcePage Parsed(InstancePage fetched);
  NitterInstances::FailoverObserver FailoverLog();

  NitterInstances instances_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // one per instance, made at the first call of Lanes
  std::unique_ptr<std::atomic<std::uint64_t>[]> instance_pages_;  // one per instance
  std::string failover_log_prefix_;
};

// ---- X API v2 --------------------------------------------------------------------------------

// Default posts one worker cycle may read (X_MAX_READS_PER_CYCLE).
inline constexpr std::size_t kDefaultXMaxReadsPerCycle = 100;
// Longest wait for a used-up window to reset: one window.
inline constexpr std::chrono::minutes kDefaultXMaxRateLimitWait{15};
// Recent search, which serves a conversation, covers the last 7 days; an hour is kept off for clocks
// that differ.
inline constexpr std::chrono::hours kXRepliesReach{7 * 24 - 1};

struct XSourceOptions {
  XApiClientOptions client;
  std::size_t max_reads_per_cycle = kDefaultXMaxReadsPerCycle;
  // A used-up window whose reset comes within both bounds is waited for, then the same request is
  // sent; one that resets later ends the cycle. The cycle's bound is its interval from BeginCycle
  // (zero: none), so that a wait does not push the next cycle back.
  std::chrono::nanoseconds cycle_interval{0};
  std::chrono::nanoseconds max_rate_limit_wait = kDefaultXMaxRateLimitWait;
  std::string log_prefix;  // of the line announcing a wait, such as "[MonitorWorker]"
  std::function<std::chrono::steady_clock::time_point()> breaker_now;  // the breaker's clock
};

class XSource : public PostSource {
 public:
  explicit XSource(XSourceOptions options);

  std::string_view name() const override { return "x"; }
  void BeginCycle() override;
  SourcePage AccountPosts(const platform::Context& ctx, std::string_view handle) override;
  SourcePage Search(const platform::Context& ctx, std::string_view keyword) override;
  SourcePage SearchInAccount(const platform::Context& ctx, std::string_view keyword,
                             std::string_view handle) override;
  SourcePage Replies(const platform::Context& ctx, std::string_view post_id) override;
  std::string RepliesWhere(std::string_view post_id) const override;
  std::optional<std::chrono::seconds> RepliesReach() const override { return kXRepliesReach; }
  // No pause: the API's own rate-limit headers pace the reads.
  void PauseBetween(Pause, const std::stop_token&) override {}
  std::vector<platform::BreakerState> breaker_states() override { return {breaker_.state()}; }
  std::vector<InstancePages> pages_by_instance() const override { return {{"api", counters_.pages.load()}}; }

  const XApiClient& client() const { return client_; }
  const XReadBudget& budget() const { return budget_; }

 private:
  // Runs `read` through the breaker, within the cycle's budget, and turns its outcome into a page.
  template <class Read>
  SourcePage Guarded(std::string where, Read read);

  // The latest instant a wait for a reset may end, from now.
  std::chrono::system_clock::time_point WaitLimit() const;

  XRateLimits::Clock now_;
  std::chrono::nanoseconds cycle_interval_;
  std::chrono::nanoseconds max_rate_limit_wait_;
  std::chrono::system_clock::time_point cycle_start_;
  XApiClient client_;
  platform::CircuitBreaker breaker_;
  XReadBudget budget_;
};

}  // namespace scraper
