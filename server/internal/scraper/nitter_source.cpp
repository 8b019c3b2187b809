/*
 * Fetches Nitter pages from a list of instances and turns each into a SourcePage. A request
 * becomes a path, instances_ fetches it with failover, and Parsed counts the page and reads its
 * posts. Called directly, the source names no home instance; through Lanes() each lane asks its
 * own instance first and waits out that instance's pause. Lanes refer back to the source and share
 * its instances, breakers and counters, so they must not be used after it is gone.
 */
#include <fmt/format.h>

#include "platform/http/types.hpp"
#include "platform/log.hpp"
#include "scraper/source.hpp"

namespace scraper {
namespace {

// Pauses that keep an instance from seeing a burst: shorter after a failed fetch, which cost it less.
constexpr int kPageDelayMinMs = 3000;
constexpr int kPageDelayMaxMs = 8000;
constexpr int kFailedFetchDelayMinMs = 2000;
constexpr int kFailedFetchDelayMaxMs = 5000;

// The same bounds PauseBetween draws from below, so a lane and the bare source wait alike.
constexpr InstancePauses kInstancePauses{.page_min_ms = kPageDelayMinMs,
                                         .page_max_ms = kPageDelayMaxMs,
                                         .failure_min_ms = kFailedFetchDelayMinMs,
                                         .failure_max_ms = kFailedFetchDelayMaxMs};

}  // namespace

// One instance's share of a worker's fetches: its own instance first, the others on failure, and
// the pause that instance keeps.
class NitterSource::Lane : public PostSource {
 public:
  // `home` indexes instances_ and must be below its size, as Lanes() makes it.
  Lane(NitterSource& source, std::size_t home) : source_(source), home_(home) {}

  std::string_view name() const override { return source_.name(); }
  // Hands on the stop token, which a paced fetch takes and the source's own unpaced one does not.
  SourcePage AccountPosts(const platform::Context& ctx, std::string_view handle) override {
    return source_.FetchAndParseFrom(home_, NitterAccountPath(handle), ctx.stop_token());
  }
  SourcePage Search(const platform::Context& ctx, std::string_view keyword) override {
    return source_.FetchAndParseFrom(home_, NitterSearchPath(keyword), ctx.stop_token());
  }
  SourcePage SearchInAccount(const platform::Context& ctx, std::string_view keyword,
                             std::string_view handle) override {
    return source_.FetchAndParseFrom(home_, NitterSearchInAccountPath(keyword, handle), ctx.stop_token());
  }
  SourcePage Replies(const platform::Context& ctx, std::string_view post_id) override {
    return source_.FetchAndParseFrom(home_, NitterThreadPath(post_id), ctx.stop_token());
  }
  // Names the home instance even if a failover later brings the page from another; the
  // SourcePage's `where` holds the URL of the actual fetch.
  std::string RepliesWhere(std::string_view post_id) const override {
    return source_.instances_.base(home_) + NitterThreadPath(post_id);
  }
  // The pause was drawn when the instance answered, shorter after a failure.
  void PauseBetween(Pause, const std::stop_token& stop) override { source_.instances_.AwaitPause(home_, stop); }
  std::vector<platform::BreakerState> breaker_states() override { return source_.breaker_states(); }
  std::vector<InstancePages> pages_by_instance() const override { return source_.pages_by_instance(); }

 private:
  NitterSource& source_;
  std::size_t home_;
};

std::string NitterAccountPath(std::string_view handle) {
  return "/" + platform::http::PathEscape(handle);
}

std::string NitterSearchPath(std::string_view keyword) {
  return "/search?f=tweets&q=" + platform::http::QueryEscape(keyword);
}

// "pricing" and "alice" give "/search?f=tweets&q=pricing+from%3Aalice". The joining part stays
// outside QueryEscape, which would escape its "+" and "%" again.
std::string NitterSearchInAccountPath(std::string_view keyword, std::string_view handle) {
  // "+" and "%3A" are written out: the query reads `keyword from:handle`.
  return fmt::format("/search?f=tweets&q={}+from%3A{}", platform::http::QueryEscape(keyword),
                     platform::http::QueryEscape(handle));
}

std::string NitterThreadPath(std::string_view post_id) {
  return "/i/status/" + platform::http::PathEscape(post_id);
}

// instance_pages_ takes its length from instances_, so instances_ has to be declared first in the
// class: members initialise in declaration order. make_unique value-initialises the array, so the
// page counts start at 0.
NitterSource::NitterSource(std::string_view instances, const ScraperClientOptions& options,
                           std::string failover_log_prefix)
    : instances_(ParseInstanceList(instances), options),
      instance_pages_(std::make_unique<std::atomic<std::uint64_t>[]>(instances_.size())),
      failover_log_prefix_(std::move(failover_log_prefix)) {}

// An empty prefix gives an empty observer, which leaves failovers unlogged. The lambda captures
// `this`, so it must not outlive the source.
NitterInstances::FailoverObserver NitterSource::FailoverLog() {
  if (failover_log_prefix_.empty()) return {};
  // A dead or walled instance shows in the log although the page arrived from another one.
  return [this](const std::string& url, const platform::Error& error) {
    platform::log::Printf("{} Error scraping {}: {}; asking the next instance", failover_log_prefix_, url,
                          error.message());
  };
}

// Defined where Lane is a complete type, as destroying a unique_ptr to it requires.
NitterSource::~NitterSource() = default;

SourcePage NitterSource::FetchAndParse(const std::string& path) {
  return Parsed(instances_.Fetch(path, FailoverLog()));
}

SourcePage NitterSource::FetchAndParseFrom(std::size_t home, const std::string& path,
                                           const std::stop_token& stop) {
  return Parsed(instances_.FetchPaced(home, path, kInstancePauses, FailoverLog(), stop));
}

// A failed fetch passes its error on and leaves the counters alone. A page that arrived counts
// before it is parsed, so one refused by ParseTimeline still adds a page but no posts.
SourcePage NitterSource::Parsed(InstancePage fetched) {
  SourcePage page{.where = std::move(fetched.url)};
  if (!fetched.body.ok()) {
    page.posts = fetched.body.error();
    return page;
  }
  page.arrived = true;
  ++counters_.pages;
  // Credits the instance named in the fetch result, which after a failover is not the lane's home.
  ++instance_pages_[fetched.instance];
  page.posts = ParseTimeline(fetched.body.value());
  if (page.posts.ok()) counters_.posts_read += page.posts->size();
  return page;
}

SourcePage NitterSource::AccountPosts(const platform::Context&, std::string_view handle) {
  return FetchAndParse(NitterAccountPath(handle));
}

SourcePage NitterSource::Search(const platform::Context&, std::string_view keyword) {
  return FetchAndParse(NitterSearchPath(keyword));
}

SourcePage NitterSource::SearchInAccount(const platform::Context&, std::string_view keyword,
                                         std::string_view handle) {
  return FetchAndParse(NitterSearchInAccountPath(keyword, handle));
}

SourcePage NitterSource::Replies(const platform::Context&, std::string_view post_id) {
  return FetchAndParse(NitterThreadPath(post_id));
}

std::string NitterSource::RepliesWhere(std::string_view post_id) const {
  return instances_.UrlFor(NitterThreadPath(post_id));
}

// Waits on the spot, with the length picked by `kind`; a lane ignores `kind` because its
// instance's pause is already drawn.
void NitterSource::PauseBetween(Pause kind, const std::stop_token& stop) {
  if (kind == Pause::kAfterPage) {
    instances_.JitterDelay(kPageDelayMinMs, kPageDelayMaxMs, stop);
  } else {
    instances_.JitterDelay(kFailedFetchDelayMinMs, kFailedFetchDelayMaxMs, stop);
  }
}

std::vector<platform::BreakerState> NitterSource::breaker_states() {
  std::vector<platform::BreakerState> states;
  for (std::size_t i = 0; i < instances_.size(); ++i) states.push_back(instances_.client(i).breaker_state());
  return states;
}

// With a single instance the source serves as its own lane. Otherwise the first call builds one
// lane per instance and later calls reuse them, so pointers handed out earlier stay valid.
std::vector<PostSource*> NitterSource::Lanes() {
  if (instances_.size() == 1) return {this};
  if (lanes_.empty()) {
    for (std::size_t i = 0; i < instances_.size(); ++i) lanes_.push_back(std::make_unique<Lane>(*this, i));
  }
  std::vector<PostSource*> up;
  // lanes_[i] belongs to instance i. Of three instances with the second down, lanes 0 and 2 are
  // returned; lane 1 is kept and comes back once Up(1) holds again.
  for (std::size_t i = 0; i < instances_.size(); ++i) {
    if (instances_.Up(i)) up.push_back(lanes_[i].get());
  }
  // Every breaker open: one fetcher goes on, each fetch failing at once as with a single instance.
  if (up.empty()) up.push_back(lanes_.front().get());
  return up;
}

// Labels are positions in the instance list ("0", "1"), not URLs. Each count is loaded atomically
// on its own, so the list is no single snapshot while fetches run.
std::vector<InstancePages> NitterSource::pages_by_instance() const {
  std::vector<InstancePages> pages;
  for (std::size_t i = 0; i < instances_.size(); ++i) pages.push_back({std::to_string(i), instance_pages_[i].load()});
  return pages;
}

}  // namespace scraper
