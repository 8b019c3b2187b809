#pragma once
// Fetches pages of a Nitter instance for the background workers: a desktop-browser User-Agent
// drawn at random per request, a circuit breaker that leaves a failing instance alone for a minute,
// and the randomised pause the workers take between pages. Knows nothing of page contents.

#include <array>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/breaker.hpp"
#include "platform/error.hpp"
#include "platform/httpclient.hpp"

namespace scraper {

// Error tags (Error::Is); an error carrying one has the same text as its message.
inline constexpr std::string_view ErrCircuitOpen = "scraper circuit breaker is open";
inline constexpr std::string_view ErrRateLimited = "scraper hit rate limit (429)";
inline constexpr std::string_view ErrUnavailable = "scraper target unavailable (503)";
// A redirect that points away from the instance's host; it is not followed.
inline constexpr std::string_view ErrOffsiteRedirect = "scraper redirect leaves the instance";

// Largest page FetchPage reads: real pages weigh a few hundred kilobytes.
inline constexpr std::size_t kMaxPageBytes = 10 * 1024 * 1024;

// The User-Agent values a request may present.
inline constexpr std::array<std::string_view, 5> userAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:109.0) Gecko/20100101 Firefox/112.0",
};

// Hooks for tests; the defaults are the real clock, a fiber's sleep and a time-based seed.
struct ScraperClientOptions {
  std::function<std::chrono::steady_clock::time_point()> now;  // the breaker's clock
  std::function<void(std::chrono::milliseconds)> sleep;        // JitterDelay's pause
  std::optional<std::uint64_t> seed;                           // default: wall-clock nanoseconds
};

class ScraperClient {
 public:
  explicit ScraperClient(ScraperClientOptions options = {});
  ScraperClient(const ScraperClient&) = delete;
  ScraperClient& operator=(const ScraperClient&) = delete;

  // The body of the page at the absolute `url` (inflated when gzipped), or an error: ErrCircuitOpen
  // while the breaker is open (nothing is sent), the breaker's own refusal while its half-open trial
  // runs, a request or transport error, ErrRateLimited (429), ErrUnavailable (503), or
  // "unexpected status code: N" for any other non-2xx answer. Redirects are followed (nine at most)
  // only while they stay on the host of `url`: one pointing elsewhere fails with ErrOffsiteRedirect,
  // and nothing is sent there. A 2xx body cut short by a transport failure is returned as far as it
  // arrived. Bound only by a 15 s time-out over all redirects; never retries.
  platform::Result<std::string> Fetch(const std::string& url);

  // Fetch, where the answer must also be a page of the instance's own: an error page
  // (ErrErrorPage, see DetectErrorPage) or a body beyond kMaxPageBytes (platform::kErrHttpBodyTooLarge)
  // is a failure too, counted by the breaker like any other.
  platform::Result<std::string> FetchPage(const std::string& url);

  // Suspends the calling fiber for at least minMs and less than maxMs milliseconds, drawn at random,
  // or until `stop` is requested. A range that is empty (maxMs <= minMs) pauses minMs.
  void JitterDelay(int minMs, int maxMs, const std::stop_token& stop = {});
  // JitterDelay's two halves: the pause drawn, and the pause taken (false when `stop` ended it).
  std::chrono::milliseconds DrawPause(int minMs, int maxMs);
  bool Pause(std::chrono::milliseconds pause, const std::stop_token& stop = {});

  // One entry of userAgents, drawn uniformly.
  std::string_view getRandomUserAgent();

  platform::BreakerState breaker_state() { return breaker_.state(); }

 private:
  // One guarded exchange; `page_only` adds FetchPage's checks.
  platform::Result<std::string> FetchGuarded(const std::string& url, bool page_only);
  platform::Result<std::string> FetchOnce(const std::string& url, std::size_t max_body);
  // One exchange with its redirects followed by hand, on the host of `url` only.
  platform::Result<platform::HttpResponse> FollowOnSameHost(const std::string& url,
                                                            const platform::HttpRequest& first);

  platform::HttpClient http_;
  platform::CircuitBreaker breaker_;
  std::mutex mu_;  // serialises every draw from rng_
  std::mt19937_64 rng_;
  std::function<void(std::chrono::milliseconds)> sleep_;  // empty: a fiber's sleep
};

// A client with its own HTTP connections, breaker and generator; the caller owns it.
std::unique_ptr<ScraperClient> NewScraperClient(ScraperClientOptions options = {});

// The breaker of a post source, Nitter's or X's: open after three failures in a row, for a minute,
// then one trial at a time; counts are cleared only by a success, never by time.
platform::BreakerSettings SourceBreakerSettings(std::string name,
                                                std::function<platform::BreakerSettings::Clock::time_point()> now);

}  // namespace scraper
