/*
 * Runs each fetch as one GET inside a circuit breaker, so whatever comes back as an error from the
 * exchange or the page checks counts towards opening it. Fetch and FetchPage share one guarded
 * path and differ only in the body limit and the error page check. The random generator serves
 * both the User-Agent choice and the jitter pause, and a mutex covers every draw.
 */
#include "scraper/client.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "scraper/parser.hpp"

namespace scraper {
namespace {

using platform::Error;
using platform::Result;

platform::HttpClientOptions HttpOptions() {
  platform::HttpClientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.follow_redirects = true;
  o.max_redirects = 9;  // the tenth redirect response fails the exchange
  o.accept_gzip = true;
  o.max_idle_connections = 100;
  o.idle_timeout = std::chrono::seconds(90);
  return o;
}

platform::BreakerSettings BreakerOptions(const ScraperClientOptions& options) {
  platform::BreakerSettings s;
  s.name = "NitterScraperCB";
  s.max_half_open_requests = 1;
  s.closed_interval = {};  // counts are never cleared by time, only by a success
  s.open_timeout = std::chrono::seconds(60);
  // Trips on the third failure in a row: after two the count is 2 and 2 > 2 is false.
  s.ready_to_trip = [](const platform::BreakerCounts& c) { return c.consecutive_failures > 2; };
  s.now = options.now;
  return s;
}

std::uint64_t WallClockNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

ScraperClient::ScraperClient(ScraperClientOptions options)
    : http_(HttpOptions()),
      breaker_(BreakerOptions(options)),
      rng_(options.seed.value_or(WallClockNanos())),
      sleep_(std::move(options.sleep)) {
  // Calling an empty std::function throws, so a real sleep stands in when no hook was given.
  if (!sleep_) {
    sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

Result<std::string> ScraperClient::Fetch(const std::string& url) {
  return FetchGuarded(url, /*page_only=*/false);
}

Result<std::string> ScraperClient::FetchPage(const std::string& url) {
  return FetchGuarded(url, /*page_only=*/true);
}

Result<std::string> ScraperClient::FetchGuarded(const std::string& url, bool page_only) {
  auto result = breaker_.Execute([&]() -> Result<std::string> {
    // A limit of 0 leaves the body uncapped, which is how Fetch can return bodies larger than
    // kMaxPageBytes.
    auto body = FetchOnce(url, page_only ? kMaxPageBytes : 0);
    if (!page_only || !body.ok()) {
      return body;
    }
    // Checked inside the guarded call on purpose: an error page can arrive with status 200, and
    // outside the lambda the breaker would count it as a success and reset its run of failures.
    if (std::optional<ErrorPage> kind = DetectErrorPage(body.value())) {
      return Error(fmt::format("{} ({})", ErrErrorPage, ErrorPageName(*kind)), ErrErrorPage);
    }
    return body;
  });
  // Only the breaker's refusal carries this tag; a half-open refusal passes through unchanged.
  if (!result.ok() && result.error().Is(platform::kErrBreakerOpen)) {
    return Error(std::string(ErrCircuitOpen), ErrCircuitOpen);
  }
  return result;
}

Result<std::string> ScraperClient::FetchOnce(const std::string& url, std::size_t max_body) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.max_body_bytes = max_body;
  req.headers.Add("User-Agent", getRandomUserAgent());
  req.headers.Add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  req.headers.Add("Accept-Language", "en-US,en;q=0.5");

  // Bound to no caller's cancellation: only the client's time-out limits the exchange.
  auto resp = http_.Do(platform::Context::Background(), req);
  if (!resp.ok()) {
    return resp.error();
  }
  const int status = resp->status;
  if (status == 429) {
    return Error(std::string(ErrRateLimited), ErrRateLimited);
  }
  if (status == 503) {
    return Error(std::string(ErrUnavailable), ErrUnavailable);
  }
  if (status < 200 || status > 299) {
    // Carries no tag, so callers can tell these statuses apart only by the message.
    return Error(fmt::format("unexpected status code: {}", status));
  }
  // A body cut short (resp->body_error) still yields the bytes that arrived; one cut by the size
  // bound is no page at all.
  if (!resp->body_error.ok() && resp->body_error.error().Is(platform::kErrHttpBodyTooLarge)) {
    return resp->body_error.error();
  }
  return std::move(resp->body);
}

void ScraperClient::JitterDelay(int minMs, int maxMs) {
  int extra = 0;
  if (maxMs > minMs) {
    std::lock_guard lock(mu_);
    // Both bounds of the distribution are inclusive, so the -1 keeps maxMs itself out: 3000 and
    // 8000 draw 0 to 4999, giving 3000 to 7999 ms.
    extra = std::uniform_int_distribution<int>(0, maxMs - minMs - 1)(rng_);
  }
  // The lock is already released here, so a pausing thread does not hold up draws by others. A
  // negative result is raised to zero.
  sleep_(std::chrono::milliseconds(std::max(0, minMs + extra)));
}

std::string_view ScraperClient::getRandomUserAgent() {
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = std::uniform_int_distribution<std::size_t>(0, userAgents.size() - 1)(rng_);
  }
  // The view points into a constant array and stays valid after the client is gone.
  return userAgents[index];
}

std::unique_ptr<ScraperClient> NewScraperClient(ScraperClientOptions options) {
  return std::make_unique<ScraperClient>(std::move(options));
}

}  // namespace scraper
