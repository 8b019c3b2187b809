#pragma once
// How long monitors have been waiting to be collected, for the metrics: the age of the oldest
// monitor of the current cycle not collected yet. Kept in memory by the worker's fiber, read at
// scrape time; a restart or a change of lead starts the account afresh.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace worker {

class CollectionAges {
 public:
  using Clock = std::function<platform::Time()>;
  explicit CollectionAges(Clock now = &platform::Time::Now);

  // A cycle's list of active monitors: each one with a page waits until collected. A monitor not
  // listed any more is forgotten.
  void BeginCycle(const std::vector<model::CompetitorMonitor>& monitors);
  // The page of `monitor` was read: it and every waiting monitor that shares the page are collected.
  void Collected(const model::CompetitorMonitor& monitor);
  // Deleted or paused since it was listed: it waits no more.
  void Dropped(const platform::Uuid& id);
  // Another server collects now: nothing waits on this one, and what it knew grows stale.
  void Forget();

  // Seconds from the moment the oldest waiting monitor was last collected to now; for a monitor not
  // collected yet, from its creation, or from the first list this worker took if that is later (so
  // that a restart does not read as months of waiting). 0 when no monitor waits.
  double OldestWaitingSeconds() const;

 private:
  struct Entry {
    platform::Time since;
    bool waiting = false;
  };
  using Key = std::array<std::uint8_t, 16>;

  Clock now_;
  mutable std::mutex mu_;
  std::map<Key, Entry> monitors_;
  std::unordered_map<std::string, std::vector<Key>> by_page_;  // of the listed monitors
  platform::Time first_list_;  // zero until the first list since the start or the last Forget
};

}  // namespace worker
