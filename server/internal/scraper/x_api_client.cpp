/*
 * Turns a handle, a search query or a post id into paged GET requests and gathers the posts of the
 * answers. Collect drives the paging: it sizes each page from the budget, has Get fetch it, parses
 * it, charges it and carries the next token on. Get decides whether a request may go out now,
 * after a wait or not at all, and Send performs the one exchange and feeds its headers to the rate
 * limits that Get consults next. The rate limits, counters and kept user ids are shared by the
 * calls on a client, while the budget belongs to the caller.
 */
#include "scraper/x_api_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "platform/fiber.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace scraper {
namespace {

using platform::Error;
using platform::Result;

// Handles kept with their ids; past this many a handle is looked up on each call rather than kept.
constexpr std::size_t kMaxKeptUserIds = 100000;
// A request is sent at most twice: once more after a 429's reset has been waited for. Waits are
// bounded too, so a clock that wakes early cannot loop.
constexpr int kMaxSendsPerRequest = 2;
constexpr int kMaxWaitsPerRequest = 3;

platform::HttpClientOptions HttpOptions(const XApiClientOptions& options) {
  platform::HttpClientOptions o;
  o.timeout = options.timeout;
  o.follow_redirects = false;  // the bearer token goes to the configured address only
  o.accept_gzip = true;
  return o;
}

std::string RateLimitText(XEndpoint endpoint, std::chrono::system_clock::time_point until) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
  return fmt::format("{}: {} closed until {}", ErrXRateLimited, XEndpointName(endpoint),
                     platform::Time::FromUnix(secs).Rfc3339());
}

}  // namespace

XApiClient::XApiClient(XApiClientOptions options)
    : options_(std::move(options)), http_(HttpOptions(options_)), limits_(options_.now) {
  while (options_.base_url.ends_with('/')) options_.base_url.pop_back();
  if (!options_.sleep_until) {
    // The reset is on the limits' clock and the fiber sleeps on its own, so the time left is
    // carried over rather than the instant. The captured this stays valid because the client
    // cannot be copied or moved.
    options_.sleep_until = [this](std::chrono::system_clock::time_point until, const std::stop_token& stop) {
      const auto left = std::chrono::duration_cast<platform::Fiber::Clock::duration>(until - limits_.Now());
      return platform::Fiber::SleepUntil(platform::Fiber::Clock::now() + left, stop);
    };
  }
}

// A wait that cannot finish in time is turned down before on_wait and the counter see it. The
// context is checked again after the sleep, since it may have ended meanwhile.
bool XApiClient::WaitForReset(const platform::Context& ctx, XEndpoint endpoint,
                              std::chrono::system_clock::time_point until) {
  if (ctx.Done()) return false;
  const auto left = until - limits_.Now();
  // With a reset 10 minutes ahead and a deadline in 2, this fails at once instead of sleeping out
  // the deadline.
  if (auto deadline = ctx.deadline(); deadline && platform::Context::Clock::now() + left > *deadline) return false;
  if (options_.on_wait) options_.on_wait(endpoint, until);
  ++counters_.waits;
  return options_.sleep_until(until, ctx.stop_token()) && !ctx.Done();
}

// A 429 is not returned directly: Send has already recorded it, so the next pass finds the
// endpoint closed and either waits or fails. If the second send also gets a 429 with its reset
// ahead, sends is 2, no further wait is allowed, and the error returned wraps that last 429.
Result<std::string> XApiClient::Get(const platform::Context& ctx, XEndpoint endpoint, const std::string& target,
                                    const XReadBudget& budget) {
  std::optional<Error> too_many;  // the last 429
  int sends = 0;
  int waits = 0;
  for (;;) {
    if (auto until = limits_.BlockedUntil(endpoint)) {
      const bool may_wait = sends < kMaxSendsPerRequest && waits < kMaxWaitsPerRequest && budget.MayWaitUntil(*until);
      if (!may_wait || !WaitForReset(ctx, endpoint, *until)) {
        std::string text = RateLimitText(endpoint, *until);
        return too_many ? Error::Wrap(std::move(text), *too_many, ErrXRateLimited) : Error(std::move(text), ErrXRateLimited);
      }
      ++waits;  // a wake a little before the reset is followed by another short wait
      continue;
    }
    // Reached again only after a 429 whose reset had passed already.
    if (sends == kMaxSendsPerRequest) return *too_many;
    ++sends;
    auto body = Send(ctx, endpoint, target);
    // Refusals of the token, the plan or the credits carry other tags, so they leave the loop
    // below without a second send.
    if (!body.ok() && body.error().Is(ErrXRateLimited)) {
      too_many = body.error();
      continue;
    }
    return body;
  }
}

Result<std::string> XApiClient::Send(const platform::Context& ctx, XEndpoint endpoint, const std::string& target) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = options_.base_url + target;
  req.max_body_bytes = kMaxXAnswerBytes;
  req.headers.Add("Authorization", "Bearer " + options_.bearer_token);
  req.headers.Add("Accept", "application/json");
  ++counters_.requests;
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  const int status = resp->status;
  Error failure = status >= 200 && status <= 299 ? Error() : XErrorForStatus(status, resp->body);
  // A usage cap is no window: its 429 must not close the endpoint the way a rate limit does.
  limits_.Observe(endpoint, failure.Is(ErrXNoCredits) ? 402 : status, resp->headers);
  if (status < 200 || status > 299) return failure;
  // Checked after Observe, so the headers of a truncated answer still update the rate limits.
  if (!resp->body_error.ok()) return resp->body_error.error();  // a page cut short is no page
  return std::move(resp->body);
}

Result<std::string> XApiClient::UserId(const platform::Context& ctx, std::string_view handle,
                                       const XReadBudget& budget) {
  auto name = NormalizeXHandle(handle);
  if (!name) return Error(fmt::format("{}: not an X username: {:?}", ErrXBadInput, handle), ErrXBadInput);
  // Lower-casing makes "@Foo" and "foo" share one kept id.
  const std::string key = platform::text::ToLower(*name);
  {
    std::lock_guard lock(ids_mu_);
    if (auto it = user_ids_.find(key); it != user_ids_.end()) return it->second;
  }
  auto target = UserByUsernameTarget(*name);
  if (!target.ok()) return target.error();
  auto body = Get(ctx, XEndpoint::kUserByUsername, target.value(), budget);
  if (!body.ok()) return body.error();
  auto user = ParseXUser(body.value());
  if (!user.ok()) return user.error();
  ++counters_.user_lookups;
  // The lock is not held during the request, so two callers may look up the same handle at once;
  // emplace then leaves the first entry in place.
  std::lock_guard lock(ids_mu_);
  if (user_ids_.size() < kMaxKeptUserIds) user_ids_.emplace(key, user->id);
  return user->id;
}

template <class TargetFor>
Result<XCollected> XApiClient::Collect(const platform::Context& ctx, XEndpoint endpoint, int min_results,
                                       const XPageLimits& limits, XReadBudget& budget, TargetFor target_for) {
  XCollected out;
  std::string token;
  std::unordered_set<std::string> seen_tokens;
  while (true) {
    // Reached with a token still pending, or with max_pages at 0 or less; a last page leaves the
    // loop further down, so cut stays empty for it.
    if (out.pages >= limits.max_pages) {
      out.cut = "max pages";
      break;
    }
    if (budget.exhausted()) {
      out.cut = kXCutReadBudget;
      break;
    }
    // Asking for more than the budget has left would be charged; the endpoint's minimum is the floor.
    const int want =
        std::clamp(static_cast<int>(std::min<std::size_t>(budget.remaining(), kXMaxResults)), min_results,
                   std::max(min_results, std::min(limits.max_results, kXMaxResults)));
    // With 3 reads left, a search minimum of 10 and a limit of 20, want is 10, so the charge can
    // pass the cap by up to 7. With 50 left it is 20.
    auto target = target_for(want, token);
    if (!target.ok()) return target.error();
    auto body = Get(ctx, endpoint, target.value(), budget);
    // Failure on the first page fails the call; later, the posts already paid for are returned
    // with the error beside them.
    if (!body.ok()) {
      if (out.pages == 0) return body.error();
      out.later_error = body.error();
      break;
    }
    auto page = ParseXPosts(body.value(), static_cast<std::size_t>(want));
    if (!page.ok()) {
      if (out.pages == 0) return page.error();
      out.later_error = page.error();
      break;
    }
    ++out.pages;
    budget.Charge(page->returned);
    counters_.posts_read += page->returned;
    out.malformed += page->malformed + page->over_cap;
    std::move(page->posts.begin(), page->posts.end(), std::back_inserter(out.posts));
    std::move(page->errors.begin(), page->errors.end(), std::back_inserter(out.errors));
    if (page->next_token.empty()) break;
    // A token seen before would lead round the same pages again, charging the budget each time.
    if (!seen_tokens.insert(page->next_token).second) {
      out.cut = "repeated next_token";
      break;
    }
    token = std::move(page->next_token);
  }
  return out;
}

Result<XCollected> XApiClient::AccountPosts(const platform::Context& ctx, std::string_view handle,
                                            XReadBudget& budget) {
  // Checked before UserId, so a spent budget does not cost a lookup either.
  if (budget.exhausted()) return XCollected{.cut = std::string(kXCutReadBudget)};
  auto id = UserId(ctx, handle, budget);
  if (!id.ok()) return id.error();
  return Collect(ctx, XEndpoint::kUserPosts, kXUserPostsMinResults, options_.timeline, budget,
                 [&](int n, const std::string& token) { return UserPostsTarget(id.value(), n, token); });
}

Result<XCollected> XApiClient::Search(const platform::Context& ctx, std::string_view query,
                                      XReadBudget& budget) {
  return Collect(ctx, XEndpoint::kRecentSearch, kXSearchMinResults, options_.search, budget,
                 [&](int n, const std::string& token) { return RecentSearchTarget(query, n, token); });
}

// Shares the recent search endpoint with Search, so a window closed by one holds back the other.
Result<XCollected> XApiClient::Conversation(const platform::Context& ctx, std::string_view post_id,
                                            XReadBudget& budget) {
  auto query = XConversationQuery(post_id);
  if (!query.ok()) return query.error();
  return Collect(
      ctx, XEndpoint::kRecentSearch, kXSearchMinResults, options_.conversation, budget,
      [&](int n, const std::string& token) { return RecentSearchTarget(query.value(), n, token); });
}

}  // namespace scraper
