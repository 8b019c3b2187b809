#pragma once
// Several Nitter instances behind one fetch: public instances come and go, rate-limit or answer with
// error pages, so a page is asked of each in turn until one serves it. Each instance has a scraper
// client of its own, hence its own breaker; the fetch starts from the instance that last served a
// page. With one instance this is that instance's client and nothing more.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fiber.hpp"
#include "scraper/client.hpp"

namespace scraper {

// The base addresses a setting names: a comma-separated list, blanks around each entry and trailing
// "/" dropped, empty entries skipped. A setting without any entry names one instance, itself.
std::vector<std::string> ParseInstanceList(std::string_view setting);

// One page, or why no instance served it.
struct InstancePage {
  std::string url;                     // at the instance that served the page, else the last one asked
  std::size_t instance = 0;            // the place in the list of that instance
  platform::Result<std::string> body;  // the page, or the failure of the last instance asked
};

// A fetch side by side with others that a stop ended before its instance's turn: nothing was sent.
inline constexpr std::string_view ErrStoppedBeforeTurn = "stopped before the instance's turn";

// The pauses an instance takes after each answer when it is fetched side by side with the others,
// in milliseconds, drawn in [min, max).
struct InstancePauses {
  int page_min_ms = 0;
  int page_max_ms = 0;
  int failure_min_ms = 0;
  int failure_max_ms = 0;
};

class NitterInstances {
 public:
  // Told of each instance that failed when another one is asked next: its URL and its failure.
  using FailoverObserver = std::function<void(const std::string& url, const platform::Error& error)>;

  // `base_urls`: at least one, each without a trailing "/". Every client gets `options`.
  explicit NitterInstances(std::vector<std::string> base_urls, const ScraperClientOptions& options = {});
  NitterInstances(const NitterInstances&) = delete;
  NitterInstances& operator=(const NitterInstances&) = delete;

  // The page at `path` ("/alice", "/search?..."), asked of each instance in list order, starting
  // from the one that last served a page and wrapping around, until one serves it (FetchPage: a
  // transport error, a status other than 2xx, an error page or an oversized body moves on). When
  // all fail, the failure of the last one asked is returned. Suspends the calling fiber.
  InstancePage Fetch(std::string_view path, const FailoverObserver& on_failover = {});

  // Fetch for several fetchers at once, each with an instance of its own (`home`), asked first; while
  // it fails, each other instance whose breaker lets requests through is asked, in list order after
  // `home`. An instance serves one page at a time, and not before its pause after its last answer
  // (`pauses`) is over: the fetch waits for that, so every instance is paced on its own whoever asks
  // it. A stop during such a wait ends the fetch with the last failure, or ErrStoppedBeforeTurn when
  // nothing was sent.
  InstancePage FetchPaced(std::size_t home, std::string_view path, const InstancePauses& pauses,
                          const FailoverObserver& on_failover, const std::stop_token& stop);
  // Waits until instance `i`'s pause after its last answer is over, or until `stop`.
  void AwaitPause(std::size_t i, const std::stop_token& stop);
  // Whether instance `i`'s breaker lets requests through (closed or half-open).
  bool Up(std::size_t i);

  // The URL of `path` at the instance the next Fetch asks first.
  std::string UrlFor(std::string_view path) const;

  // The randomised pause between pages (see ScraperClient::JitterDelay).
  void JitterDelay(int minMs, int maxMs, const std::stop_token& stop = {});

  std::size_t size() const { return instances_.size(); }
  const std::string& base(std::size_t i) const { return instances_.at(i).base; }
  ScraperClient& client(std::size_t i) { return *instances_.at(i).client; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Instance {
    std::string base;
    std::unique_ptr<ScraperClient> client;
    bool busy = false;           // a paced fetch holds it
    Clock::time_point ready_at;  // no paced request before
  };
  // Takes instance `i` for one paced request once it is free and its pause is over; false on `stop`.
  bool Take(std::size_t i, const std::stop_token& stop);
  // Frees instance `i`, its pause after this answer drawn from `pauses`.
  void Free(std::size_t i, bool served, const InstancePauses& pauses);

  std::vector<Instance> instances_;
  std::atomic<std::size_t> preferred_{0};  // the instance that last served a page
  std::function<Clock::time_point()> now_;  // the pacing clock: the breakers'
  platform::FiberWaitList freed_;           // paced fetchers waiting for a busy instance
};

}  // namespace scraper
