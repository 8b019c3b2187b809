#pragma once
// Reads posts from X's API v2 with an app-only bearer token: an account's recent posts (its id looked
// up once by username and kept), a recent search, and a post's conversation. Each call follows
// next_token within its page kind's bounds and the caller's read budget, sends nothing to an endpoint
// whose rate-limit window is used up (waiting for its reset when the budget allows the wait, then
// sending the same request), and reports refusals of the token, the plan or the credits as
// typed errors (x_api.hpp). Knows nothing of monitors or workers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/httpclient.hpp"
#include "scraper/x_api.hpp"

namespace scraper {

inline constexpr std::string_view kDefaultXApiBaseUrl = "https://api.x.com/2";

struct XApiClientOptions {
  std::string bearer_token;
  std::string base_url = std::string(kDefaultXApiBaseUrl);  // without a trailing "/"
  std::chrono::milliseconds timeout{15000};                 // bound of one exchange
  XPageLimits timeline = DefaultXPageLimits(XPageKind::kTimeline);
  XPageLimits search = DefaultXPageLimits(XPageKind::kSearch);
  XPageLimits conversation = DefaultXPageLimits(XPageKind::kConversation);
  XRateLimits::Clock now;  // the rate limits' clock; default the system clock
  // Waits until `until` (on the `now` clock), a closed window's reset: true once it has come, false
  // when `stop` fired first. Default: the calling fiber sleeps.
  std::function<bool(std::chrono::system_clock::time_point until, const std::stop_token& stop)> sleep_until;
  // Told of each wait for a reset before it begins, for a log line; optional.
  std::function<void(XEndpoint endpoint, std::chrono::system_clock::time_point until)> on_wait;
};

// XCollected::cut when the read budget stopped the paging.
inline constexpr std::string_view kXCutReadBudget = "read budget";

// What one call read across its pages.
struct XCollected {
  std::vector<ParsedTweet> posts;     // whole posts only, in answer order
  std::vector<XPartialError> errors;  // partial errors of every page
  int pages = 0;                      // answers read
  std::size_t malformed = 0;          // entries skipped: not of the documented shape, or past a cap
  // Why reading stopped before the last page, when it did: "max pages", "repeated next_token",
  // "read budget"; empty when the last page was read.
  std::string cut;
  // The failure of a page after the first; the posts of the pages before it are kept.
  platform::Status later_error;
};

// Counters for the metrics; read at any time.
struct XApiCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> posts_read{0};    // entries of `data` returned, as charged
  std::atomic<std::uint64_t> user_lookups{0};  // users returned by lookups, as charged
  std::atomic<std::uint64_t> waits{0};         // waits for a window's reset
};

class XApiClient {
 public:
  explicit XApiClient(XApiClientOptions options);
  XApiClient(const XApiClient&) = delete;
  XApiClient& operator=(const XApiClient&) = delete;

  // The account's recent posts (retweets excluded). The first call for a handle looks its id up;
  // the id is kept for the client's life, so later calls cost no lookup.
  platform::Result<XCollected> AccountPosts(const platform::Context& ctx, std::string_view handle,
                                            XReadBudget& budget);
  // A recent search for `query` (built by XKeywordQuery, XKeywordFromQuery).
  platform::Result<XCollected> Search(const platform::Context& ctx, std::string_view query,
                                      XReadBudget& budget);
  // Every post of the conversation of `post_id`, for the follow-up's reply matching.
  platform::Result<XCollected> Conversation(const platform::Context& ctx, std::string_view post_id,
                                            XReadBudget& budget);

  // The account's id, from the kept ids or a user lookup; waits for a window as `budget` allows.
  platform::Result<std::string> UserId(const platform::Context& ctx, std::string_view handle,
                                       const XReadBudget& budget = XReadBudget(0));

  const XRateLimits& rate_limits() const { return limits_; }
  const XApiCounters& counters() const { return counters_; }

 private:
  // One GET of `target` against `endpoint`: refused unsent while the endpoint is closed, unless
  // `budget` allows waiting for its reset; a 429 closes it, so the same request is sent once more
  // after such a wait. A non-2xx answer becomes its typed error.
  platform::Result<std::string> Get(const platform::Context& ctx, XEndpoint endpoint, const std::string& target,
                                    const XReadBudget& budget);
  // One exchange; its answer's rate-limit headers are taken in.
  platform::Result<std::string> Send(const platform::Context& ctx, XEndpoint endpoint, const std::string& target);
  // Sleeps until `until`, the reset of `endpoint`; false when `ctx` ends first or would end before.
  bool WaitForReset(const platform::Context& ctx, XEndpoint endpoint, std::chrono::system_clock::time_point until);
  // Follows pages of `endpoint` within `limits` and the budget; `target_for` builds a page's target
  // from its max_results and token.
  template <class TargetFor>
  platform::Result<XCollected> Collect(const platform::Context& ctx, XEndpoint endpoint, int min_results,
                                       const XPageLimits& limits, XReadBudget& budget, TargetFor target_for);

  XApiClientOptions options_;
  platform::HttpClient http_;
  XRateLimits limits_;
  XApiCounters counters_;
  std::mutex ids_mu_;
  std::unordered_map<std::string, std::string> user_ids_;  // lower-cased username → id
};

}  // namespace scraper
