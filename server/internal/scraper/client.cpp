/*
 * Fetches a page in layers: FetchGuarded runs one FetchOnce under the circuit breaker, FetchOnce
 * sets the headers and turns the status into an error or a body, and FollowOnSameHost sends the
 * requests, asking SameHostTarget about each redirect. Whatever error comes out of the inner
 * layers is one failure to the breaker, however many requests the exchange took. The pause methods
 * stand apart: no fetch calls them, so spacing out requests is up to the caller. Pauses and
 * User-Agent draws share one random generator.
 */
#include "scraper/client.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/text.hpp"
#include "scraper/parser.hpp"

namespace scraper {
namespace {

using platform::Error;
using platform::Result;

// Serves both as the HTTP client's own time-out and as the deadline of the context that spans a
// whole redirect chain.
constexpr auto kExchangeTimeout = std::chrono::seconds(15);
constexpr int kMaxRedirects = 9;  // the tenth redirect response fails the exchange

platform::HttpClientOptions HttpOptions() {
  platform::HttpClientOptions o;
  o.timeout = kExchangeTimeout;
  // Followed by hand, so that each target's host is checked before anything is sent there.
  o.follow_redirects = false;
  o.accept_gzip = true;
  o.idle_timeout = std::chrono::seconds(90);
  return o;
}

std::uint64_t WallClockNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A 304, or a 3xx without a Location, names no target to follow. It is handed back as a plain
// response, which FetchOnce then reports as an unexpected status.
bool IsRedirect(const platform::HttpResponse& resp) {
  return resp.status >= 300 && resp.status < 400 && resp.status != 304 && resp.headers.Has("Location");
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the string, so it is copied and then released with curl_free. An absent part
// and a failed read both come back empty, which is why callers test for emptiness.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return {};
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// Where a redirect from `from` to `location` (absolute or relative) leads, when that stays on the
// same host: the host compared without case, on the same port, or moved from http to https on
// their default ports. nullopt for any other target and for one that cannot be read.
std::optional<std::string> SameHostTarget(const std::string& from, const std::string& location) {
  UrlPtr base(curl_url());
  UrlPtr next(curl_url());
  if (base == nullptr || next == nullptr || curl_url_set(base.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(next.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(next.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string scheme = platform::text::ToLower(UrlPart(next.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  // A target that carries a user name is refused even when its host matches.
  if (!platform::text::EqualFold(UrlPart(base.get(), CURLUPART_HOST), UrlPart(next.get(), CURLUPART_HOST)) ||
      !UrlPart(next.get(), CURLUPART_USER).empty()) {
    return std::nullopt;
  }
  const std::string from_port = UrlPart(base.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string to_port = UrlPart(next.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const bool upgrade = platform::text::ToLower(UrlPart(base.get(), CURLUPART_SCHEME)) == "http" &&
                       scheme == "https" && from_port == "80" && to_port == "443";
  if (from_port != to_port && !upgrade) {
    return std::nullopt;
  }
  // The resolved URL is absolute, so it can serve as the next request's address and as the base
  // for the redirect after it.
  std::string target = UrlPart(next.get(), CURLUPART_URL);
  if (target.empty()) {
    return std::nullopt;
  }
  return target;
}

}  // namespace

ScraperClient::ScraperClient(ScraperClientOptions options)
    : http_(HttpOptions()),
      breaker_(SourceBreakerSettings("NitterScraperCB", options.now)),
      rng_(options.seed.value_or(WallClockNanos())),
      sleep_(std::move(options.sleep)) {}

Result<std::string> ScraperClient::Fetch(const std::string& url) {
  return FetchGuarded(url, /*page_only=*/false);
}

Result<std::string> ScraperClient::FetchPage(const std::string& url) {
  return FetchGuarded(url, /*page_only=*/true);
}

Result<std::string> ScraperClient::FetchGuarded(const std::string& url, bool page_only) {
  // The error-page check runs inside the guarded call; placed after it, the breaker would have
  // counted the page as a success and reset its run of failures.
  auto result = breaker_.Execute([&]() -> Result<std::string> {
    auto body = FetchOnce(url, page_only ? kMaxPageBytes : 0);
    if (!page_only || !body.ok()) {
      return body;
    }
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
  // Drawn once per exchange: the requests that follow redirects reuse these headers and so present
  // the same User-Agent.
  req.headers.Add("User-Agent", getRandomUserAgent());
  req.headers.Add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8");
  req.headers.Add("Accept-Language", "en-US,en;q=0.5");

  auto resp = FollowOnSameHost(url, req);
  if (!resp.ok()) {
    return resp.error();
  }
  const int status = resp->status;
  // 429 and 503 are tested ahead of the general range check, which would otherwise report them
  // without their tags.
  if (status == 429) {
    return Error(std::string(ErrRateLimited), ErrRateLimited);
  }
  if (status == 503) {
    return Error(std::string(ErrUnavailable), ErrUnavailable);
  }
  if (status < 200 || status > 299) {
    return Error(fmt::format("unexpected status code: {}", status));
  }
  // A body cut short (resp->body_error) still yields the bytes that arrived; one cut by the size
  // bound is no page at all.
  if (!resp->body_error.ok() && resp->body_error.error().Is(platform::kErrHttpBodyTooLarge)) {
    return resp->body_error.error();
  }
  return std::move(resp->body);
}

Result<platform::HttpResponse> ScraperClient::FollowOnSameHost(const std::string& url,
                                                             const platform::HttpRequest& first) {
  // Bound to no caller's cancellation: only the time-out, over every redirect, limits the exchange.
  const platform::Context ctx = platform::Context::Background().WithTimeout(kExchangeTimeout);
  // The copy carries method, headers and body limit through the chain; only the URL changes from
  // hop to hop.
  platform::HttpRequest req = first;
  for (int redirects = 0;; ++redirects) {
    auto resp = http_.Do(ctx, req);
    if (!resp.ok() || !IsRedirect(*resp)) {
      return resp;
    }
    // `redirects` counts those already followed. At 9, ten requests have been sent and the tenth
    // answer is again a redirect, so the chain ends here.
    if (redirects == kMaxRedirects) {
      return Error(fmt::format("Get \"{}\": stopped after {} redirects", url, kMaxRedirects),
                   platform::kErrHttpTooManyRedirects);
    }
    const std::string location(resp->headers.Get("Location"));
    // Compared with the hop just made, not with the first URL. After a move from http to https,
    // later targets must therefore stay on port 443.
    std::optional<std::string> next = SameHostTarget(req.url, location);
    if (!next) {
      // The target is the remote's text: shown cut short.
      constexpr std::size_t kShownTarget = 200;
      // The cut at 200 bytes can split a multi-byte character, so the text is made valid UTF-8
      // after it, not before.
      const std::string shown = platform::text::ToValidUtf8(std::string_view(location).substr(0, kShownTarget));
      return Error(fmt::format("{}: {} redirects to {}", ErrOffsiteRedirect, req.url, shown), ErrOffsiteRedirect);
    }
    req.url = std::move(*next);
  }
}

void ScraperClient::JitterDelay(int minMs, int maxMs, const std::stop_token& stop) {
  Pause(DrawPause(minMs, maxMs), stop);
}

std::chrono::milliseconds ScraperClient::DrawPause(int minMs, int maxMs) {
  int extra = 0;
  if (maxMs > minMs) {
    std::lock_guard lock(mu_);
    // The distribution includes both ends, so the - 1 keeps maxMs itself out: 3000 and 8000 give
    // an extra of 0 to 4999, a pause of 3000 to 7999 ms. The check above keeps the upper end from
    // falling below 0, and an empty range uses up no random draw.
    extra = std::uniform_int_distribution<int>(0, maxMs - minMs - 1)(rng_);
  }
  // Negative bounds are raised to no pause at all: -5 and -5 give 0 ms.
  return std::chrono::milliseconds(std::max(0, minMs + extra));
}

bool ScraperClient::Pause(std::chrono::milliseconds pause, const std::stop_token& stop) {
  // A sleep hook receives the whole pause and is not told of `stop`, which is looked at only once
  // the hook returns.
  if (sleep_) {
    sleep_(pause);
    return !stop.stop_requested();
  }
  return platform::Fiber::SleepUntil(std::chrono::steady_clock::now() + pause, stop);
}

std::string_view ScraperClient::getRandomUserAgent() {
  std::size_t index = 0;
  {
    // The lock covers the draw alone; userAgents is constant, so it is read without it, and the
    // returned view stays valid after the call.
    std::lock_guard lock(mu_);
    index = std::uniform_int_distribution<std::size_t>(0, userAgents.size() - 1)(rng_);
  }
  return userAgents[index];
}

platform::BreakerSettings SourceBreakerSettings(std::string name,
                                                std::function<platform::BreakerSettings::Clock::time_point()> now) {
  platform::BreakerSettings s;
  s.name = std::move(name);
  s.max_half_open_requests = 1;
  // With no interval the failures of a closed breaker do not expire: three of them hours apart,
  // with no success between, still open it.
  s.closed_interval = {};
  s.open_timeout = std::chrono::seconds(60);
  s.ready_to_trip = [](const platform::BreakerCounts& c) { return c.consecutive_failures > 2; };
  s.now = std::move(now);
  return s;
}

std::unique_ptr<ScraperClient> NewScraperClient(ScraperClientOptions options) {
  return std::make_unique<ScraperClient>(std::move(options));
}

}  // namespace scraper
