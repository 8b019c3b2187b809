#pragma once
// A breaker clock the test moves by hand, and Nitter client options that read it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "scraper/client.hpp"

namespace testsupport {

// A steady clock the test moves by hand; it starts a day past the clock's epoch.
struct ManualClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(std::chrono::hours(24))};
  void Advance(std::chrono::steady_clock::duration d) { now = now.load() + d; }
};

// Client options whose breaker reads `clock` and whose draws repeat for the same `seed`.
inline scraper::ScraperClientOptions ScraperOptionsOn(ManualClock& clock, std::uint64_t seed) {
  scraper::ScraperClientOptions o;
  o.now = [&clock] { return clock.now.load(); };
  o.seed = seed;
  return o;
}

}  // namespace testsupport
