/*
 * Reads pages of X posts through one API client and turns each outcome into a SourcePage holding
 * the posts or an error, and a reason to stop. AccountPosts, Search, SearchInAccount and Replies
 * prepare a label and a client call, then hand both to Guarded, which applies the read budget, the
 * wait limit, the circuit breaker and the counters. All reads draw on one budget and one cycle
 * start; BeginCycle renews both, so it has to run before the first read of a new cycle.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "scraper/source.hpp"

namespace scraper {
namespace {

using platform::Error;

// Failures of the API or of the way to it: a refused token, plan or credits, a transport error, a
// status or an answer not expected. A closed window, an unknown account or a handle that is no X
// username say nothing of the API's health.
bool CountsAgainstBreaker(const Error& error) {
  return !error.Is(ErrXRateLimited) && !error.Is(ErrXUserNotFound) && !error.Is(ErrXBadInput);
}

// The access check comes first, so an error that matches both tests is reported as refused. Errors
// outside both give kNone.
SourceStop StopFor(const Error& error) {
  if (IsXAccessRefusal(error)) return SourceStop::kRefused;
  if (error.Is(ErrXRateLimited)) return SourceStop::kRateLimited;
  return SourceStop::kNone;
}

// ClientOptions moves options.client away, so the clock has to be copied out before that runs.
XRateLimits::Clock ClockOf(const XSourceOptions& options) {
  if (options.client.now) return options.client.now;
  return [] { return std::chrono::system_clock::now(); };
}

// The client's options, with a line announcing each wait for a reset unless the caller hears of them.
XApiClientOptions ClientOptions(XSourceOptions& options) {
  XApiClientOptions client = std::move(options.client);
  if (!client.on_wait) {
    std::string prefix = options.log_prefix.empty() ? std::string() : options.log_prefix + " ";
    // The prefix is captured by value because the callback lives on in the client after this
    // function's locals are gone.
    client.on_wait = [prefix](XEndpoint endpoint, std::chrono::system_clock::time_point until) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
      platform::log::Printf("{}X API {} used up: waiting until {} for its reset", prefix, XEndpointName(endpoint),
                            platform::Time::FromUnix(secs).Rfc3339());
    };
  }
  return client;
}

}  // namespace

XSource::XSource(XSourceOptions options)
    : now_(ClockOf(options)),
      cycle_interval_(options.cycle_interval),
      max_rate_limit_wait_(options.max_rate_limit_wait),
      cycle_start_(now_()),
      client_(ClientOptions(options)),
      breaker_(SourceBreakerSettings("XApiCB", options.breaker_now)),
      budget_(options.max_reads_per_cycle) {}

void XSource::BeginCycle() {
  // Only the budget and the start time are renewed; counters_ keeps running across cycles.
  budget_ = XReadBudget(budget_.cap());
  cycle_start_ = now_();
}

std::chrono::system_clock::time_point XSource::WaitLimit() const {
  using std::chrono::duration_cast;
  using Duration = std::chrono::system_clock::duration;
  // The earlier of two bounds wins. With a 15 minute maximum wait and a 10 minute cycle, a read at
  // minute 4 may wait until minute 10, not 19. Without a positive interval only the maximum wait
  // applies.
  auto limit = now_() + duration_cast<Duration>(max_rate_limit_wait_);
  if (cycle_interval_ > std::chrono::nanoseconds::zero()) {
    limit = std::min(limit, cycle_start_ + duration_cast<Duration>(cycle_interval_));
  }
  return limit;
}

template <class Read>
SourcePage XSource::Guarded(std::string where, Read read) {
  SourcePage page{.where = std::move(where)};
  // Checked before the breaker, so a spent budget sends nothing and is no failure of the API.
  if (budget_.exhausted()) {
    page.posts = Error(fmt::format("read budget of {} posts for this cycle spent", budget_.cap()));
    page.stop = SourceStop::kBudget;
    return page;
  }
  const std::size_t read_before = budget_.read();
  budget_.AllowWaitUntil(WaitLimit());
  // Stays empty when the breaker does not run the lambda, which tells a refusal from a call that
  // was made and failed.
  std::optional<platform::Result<XCollected>> collected;
  platform::Status outcome = breaker_.Execute([&]() -> platform::Status {
    collected = read();
    // Errors that do not count are reported to the breaker as success; the real error stays in
    // `collected` for the code below.
    if (!collected->ok() && CountsAgainstBreaker(collected->error())) return collected->error();
    return {};
  });
  // Added before the result is examined, so posts read by a call that later failed are counted
  // too.
  counters_.posts_read += budget_.read() - read_before;
  if (!collected) {
    // The breaker refused: nothing was sent.
    page.posts = Error(fmt::format("x api: {}", outcome.error().message()));
    page.stop = SourceStop::kRefused;
    return page;
  }
  if (!collected->ok()) {
    page.stop = StopFor(collected->error());
    page.posts = collected->error();
    return page;
  }
  counters_.pages += static_cast<std::uint64_t>(collected->value().pages);
  page.arrived = true;
  // True only if earlier reads had used part of the budget. With a cap of 100, a read cut after 60
  // were already spent sets it; a read that starts at 0 and is cut does not.
  page.cut_by_spent_budget = collected->value().cut == kXCutReadBudget && read_before > 0;
  page.posts = std::move(collected->value().posts);
  return page;
}

SourcePage XSource::AccountPosts(const platform::Context& ctx, std::string_view handle) {
  return Guarded(fmt::format("X posts of @{}", handle), [&] { return client_.AccountPosts(ctx, handle, budget_); });
}

SourcePage XSource::Search(const platform::Context& ctx, std::string_view keyword) {
  auto query = XKeywordQuery(keyword);
  // A keyword that gives no query returns here, without touching budget or breaker.
  if (!query.ok()) return SourcePage{.where = fmt::format("X search for '{}'", keyword), .posts = query.error()};
  return Guarded(fmt::format("X search {}", query.value()), [&] { return client_.Search(ctx, query.value(), budget_); });
}

SourcePage XSource::SearchInAccount(const platform::Context& ctx, std::string_view keyword,
                                    std::string_view handle) {
  auto query = XKeywordFromQuery(keyword, handle);
  if (!query.ok()) {
    return SourcePage{.where = fmt::format("X search for '{}' from @{}", keyword, handle), .posts = query.error()};
  }
  return Guarded(fmt::format("X search {}", query.value()), [&] { return client_.Search(ctx, query.value(), budget_); });
}

SourcePage XSource::Replies(const platform::Context& ctx, std::string_view post_id) {
  return Guarded(RepliesWhere(post_id), [&] { return client_.Conversation(ctx, post_id, budget_); });
}

std::string XSource::RepliesWhere(std::string_view post_id) const {
  return fmt::format("X conversation {}", post_id);
}

}  // namespace scraper
