#include <fmt/format.h>

#include <optional>
#include <utility>

#include "scraper/source.hpp"

namespace scraper {
namespace {

using platform::Error;

platform::BreakerSettings BreakerOptions(const XSourceOptions& options) {
  platform::BreakerSettings s;
  s.name = "XApiCB";
  s.max_half_open_requests = 1;
  s.closed_interval = {};  // counts are never cleared by time, only by a success
  s.open_timeout = std::chrono::seconds(60);
  s.ready_to_trip = [](const platform::BreakerCounts& c) { return c.consecutive_failures > 2; };
  s.now = options.breaker_now;
  return s;
}

// Failures of the API or of the way to it: a refused token, plan or credits, a transport error, a
// status or an answer not expected. A closed window, an unknown account or a handle that is no X
// username say nothing of the API's health.
bool CountsAgainstBreaker(const Error& error) {
  return !error.Is(ErrXRateLimited) && !error.Is(ErrXUserNotFound) && !error.Is(ErrXBadInput);
}

SourceStop StopFor(const Error& error) {
  if (IsXAccessRefusal(error)) return SourceStop::kRefused;
  if (error.Is(ErrXRateLimited)) return SourceStop::kRateLimited;
  return SourceStop::kNone;
}

}  // namespace

XSource::XSource(XSourceOptions options)
    : client_(std::move(options.client)),
      breaker_(BreakerOptions(options)),
      budget_(options.max_reads_per_cycle) {}

void XSource::BeginCycle() {
  budget_ = XReadBudget(budget_.cap());
}

template <class Read>
SourcePage XSource::Guarded(std::string where, Read read) {
  SourcePage page{.where = std::move(where)};
  if (budget_.exhausted()) {
    page.posts = Error(fmt::format("read budget of {} posts for this cycle spent", budget_.cap()));
    page.stop = SourceStop::kBudget;
    return page;
  }
  const std::size_t read_before = budget_.read();
  std::optional<platform::Result<XCollected>> collected;
  platform::Status outcome = breaker_.Execute([&]() -> platform::Status {
    collected = read();
    if (!collected->ok() && CountsAgainstBreaker(collected->error())) return collected->error();
    return {};
  });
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
  page.posts = std::move(collected->value().posts);
  return page;
}

SourcePage XSource::AccountPosts(const platform::Context& ctx, std::string_view handle) {
  return Guarded(fmt::format("X posts of @{}", handle), [&] { return client_.AccountPosts(ctx, handle, budget_); });
}

SourcePage XSource::Search(const platform::Context& ctx, std::string_view keyword) {
  auto query = XKeywordQuery(keyword);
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
