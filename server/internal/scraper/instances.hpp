#pragma once
// Several Nitter instances behind one fetch: public instances come and go, rate-limit or answer with
// error pages, so a page is asked of each in turn until one serves it. Each instance has a scraper
// client of its own, hence its own breaker; the fetch starts from the instance that last served a
// page. With one instance this is that instance's client and nothing more.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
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

  // The URL of `path` at the instance the next Fetch asks first.
  std::string UrlFor(std::string_view path) const;

  // The randomised pause between pages (see ScraperClient::JitterDelay).
  void JitterDelay(int minMs, int maxMs, const std::stop_token& stop = {});

  std::size_t size() const { return instances_.size(); }
  const std::string& base(std::size_t i) const { return instances_.at(i).base; }
  ScraperClient& client(std::size_t i) { return *instances_.at(i).client; }

 private:
  struct Instance {
    std::string base;
    std::unique_ptr<ScraperClient> client;
  };
  std::vector<Instance> instances_;
  std::atomic<std::size_t> preferred_{0};  // the instance that last served a page
};

}  // namespace scraper
