/*
 * Spreads page fetches over a list of instances, each with its own client, by two routes. Fetch
 * starts at the shared preferred index and moves it to whichever instance serves the page.
 * FetchPaced ignores that index, starts at the caller's home, and brackets each request with Take
 * and Free, which keep the busy flag and the earliest next start. Both routes index modulo the
 * list size, so the list must never be empty.
 */
#include "scraper/instances.hpp"

#include <chrono>
#include <utility>

#include "platform/text.hpp"

namespace scraper {

std::vector<std::string> ParseInstanceList(std::string_view setting) {
  std::vector<std::string> bases;
  std::size_t start = 0;
  // The bound includes size() so that the last entry is read; start then becomes size() + 1 and
  // ends the loop. For "a/,b", start goes 0, 3, 5 and yields "a" and "b".
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    std::string_view entry = platform::text::TrimSpace(setting.substr(start, comma - start));
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (!entry.empty()) bases.emplace_back(entry);
    start = comma + 1;
  }
  if (bases.empty()) bases.emplace_back(setting);
  return bases;
}

NitterInstances::NitterInstances(std::vector<std::string> base_urls, const ScraperClientOptions& options)
    : now_(options.now) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (base_urls.empty()) base_urls.emplace_back();
  instances_.reserve(base_urls.size());
  for (std::string& base : base_urls) {
    instances_.push_back(Instance{std::move(base), NewScraperClient(options)});
  }
}

InstancePage NitterInstances::Fetch(std::string_view path, const FailoverObserver& on_failover) {
  // With three instances and 2 preferred, the order is 2, 0, 1.
  const std::size_t first = preferred_.load() % instances_.size();
  InstancePage page{.url = {}, .body = platform::Error("no Nitter instance")};
  for (std::size_t n = 0; n < instances_.size(); ++n) {
    const std::size_t i = (first + n) % instances_.size();
    // Runs before page is overwritten, while it still holds the previous instance's URL and error.
    if (n > 0 && on_failover) {
      on_failover(page.url, page.body.error());
    }
    page.instance = i;
    page.url = instances_[i].base + std::string(path);
    page.body = instances_[i].client->FetchPage(page.url);
    if (page.body.ok()) {
      preferred_.store(i);
      break;
    }
  }
  return page;
}

InstancePage NitterInstances::FetchPaced(std::size_t home, std::string_view path,
                                         const InstancePauses& pauses, const FailoverObserver& on_failover,
                                         const std::stop_token& stop) {
  home %= instances_.size();
  InstancePage page{.url = instances_[home].base + std::string(path),
                    .instance = home,
                    .body = platform::Error(std::string(ErrStoppedBeforeTurn), ErrStoppedBeforeTurn)};
  bool asked = false;
  for (std::size_t n = 0; n < instances_.size(); ++n) {
    const std::size_t i = (home + n) % instances_.size();
    // An open breaker sends nothing: only the fetcher's own instance says so.
    if (n > 0 && !Up(i)) continue;
    // Leaves page untouched, so a stop returns the last real failure, or the initial error if home
    // was never asked.
    if (!Take(i, stop)) break;
    if (asked && on_failover) on_failover(page.url, page.body.error());
    page.instance = i;
    page.url = instances_[i].base + std::string(path);
    page.body = instances_[i].client->FetchPage(page.url);
    asked = true;
    Free(i, page.body.ok(), pauses);
    if (page.body.ok()) break;
  }
  return page;
}

bool NitterInstances::Take(std::size_t i, const std::stop_token& stop) {
  Instance& instance = instances_[i];
  // Waiters for all instances share one list, so a wake-up may concern another instance or be lost
  // to a faster fetcher; check again.
  while (instance.busy) {
    if (!freed_.Wait(stop)) return false;
  }
  // Claimed before the pause, so no other paced fetch can slip in during it.
  instance.busy = true;
  const Clock::duration left = instance.ready_at - now_();
  // Rounded up, since 1.2 ms cut to 1 ms would end the pause early.
  if (left > Clock::duration::zero() &&
      !instance.client->Pause(std::chrono::ceil<std::chrono::milliseconds>(left), stop)) {
    // ready_at stays, so the next taker still waits out the remainder.
    instance.busy = false;
    freed_.NotifyAll();
    return false;
  }
  return true;
}

void NitterInstances::Free(std::size_t i, bool served, const InstancePauses& pauses) {
  Instance& instance = instances_[i];
  const std::chrono::milliseconds pause =
      served ? instance.client->DrawPause(pauses.page_min_ms, pauses.page_max_ms)
             : instance.client->DrawPause(pauses.failure_min_ms, pauses.failure_max_ms);
  instance.ready_at = now_() + pause;
  instance.busy = false;
  freed_.NotifyAll();
}

// Reads ready_at once and claims nothing, so a paced fetch may still go first.
void NitterInstances::AwaitPause(std::size_t i, const std::stop_token& stop) {
  Instance& instance = instances_.at(i);
  const Clock::duration left = instance.ready_at - now_();
  if (left > Clock::duration::zero()) {
    instance.client->Pause(std::chrono::ceil<std::chrono::milliseconds>(left), stop);
  }
}

bool NitterInstances::Up(std::size_t i) {
  return instances_.at(i).client->breaker_state() != platform::BreakerState::kOpen;
}

std::string NitterInstances::UrlFor(std::string_view path) const {
  return instances_[preferred_.load() % instances_.size()].base + std::string(path);
}

void NitterInstances::JitterDelay(int minMs, int maxMs, const std::stop_token& stop) {
  instances_.front().client->JitterDelay(minMs, maxMs, stop);
}

}  // namespace scraper
