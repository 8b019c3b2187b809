/*
 * Tracks, per listed monitor, the time its wait counts from and whether it still waits. BeginCycle
 * rebuilds the list and the page index, Collected and Dropped end waits, and OldestWaitingSeconds
 * scans what is left. One mutex guards this state, and the clock is read before it is taken.
 */
#include "worker/collection_ages.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "worker/monitor_worker.hpp"

namespace worker {
namespace {

// The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
double SecondsBetween(const platform::Time& from, const platform::Time& to) {
  return static_cast<double>(to.unix_seconds() - from.unix_seconds()) +
         static_cast<double>(to.nanos() - from.nanos()) / 1e9;
}

}  // namespace

CollectionAges::CollectionAges(Clock now) : now_(std::move(now)) {}

void CollectionAges::BeginCycle(const std::vector<model::CompetitorMonitor>& monitors) {
  const platform::Time now = now_();
  std::lock_guard lock(mu_);
  if (first_list_.IsZero()) first_list_ = now;
  std::map<Key, Entry> listed;
  by_page_.clear();
  for (const model::CompetitorMonitor& monitor : monitors) {
    std::optional<MonitorPage> page = PageForMonitor("", monitor.brand_name, monitor.x_handle);
    if (!page) continue;
    auto known = monitors_.find(monitor.id.bytes());
    // A known monitor keeps its time across cycles, collected or not; a new one created at 5000
    // with the first list at 10000 counts from 10000.
    platform::Time since =
        known != monitors_.end() ? known->second.since : std::max(monitor.created_at, first_list_);
    // Monitors with the same page are collected together.
    by_page_[page->url].push_back(monitor.id.bytes());
    listed.emplace(monitor.id.bytes(), Entry{since, true});
  }
  monitors_ = std::move(listed);
}

void CollectionAges::Collected(const model::CompetitorMonitor& monitor) {
  std::optional<MonitorPage> page = PageForMonitor("", monitor.brand_name, monitor.x_handle);
  if (!page) return;
  const platform::Time now = now_();
  std::lock_guard lock(mu_);
  auto sharing = by_page_.find(page->url);
  if (sharing == by_page_.end()) return;
  for (const Key& id : sharing->second) {
    auto entry = monitors_.find(id);
    // An id dropped since the list is still in the page index, and one already collected keeps its
    // earlier time.
    if (entry == monitors_.end() || !entry->second.waiting) continue;
    entry->second.since = now;
    entry->second.waiting = false;
  }
}

void CollectionAges::Dropped(const platform::Uuid& id) {
  std::lock_guard lock(mu_);
  monitors_.erase(id.bytes());
}

void CollectionAges::Forget() {
  std::lock_guard lock(mu_);
  monitors_.clear();
  by_page_.clear();
  // Zero makes the next BeginCycle take its own time as the new floor.
  first_list_ = platform::Time();
}

double CollectionAges::OldestWaitingSeconds() const {
  const platform::Time now = now_();
  std::lock_guard lock(mu_);
  std::optional<platform::Time> oldest;
  for (const auto& [id, entry] : monitors_) {
    if (entry.waiting && (!oldest || entry.since < *oldest)) oldest = entry.since;
  }
  // A creation time a little ahead of this clock reads as no wait.
  return oldest ? std::max(0.0, SecondsBetween(*oldest, now)) : 0.0;
}

}  // namespace worker
