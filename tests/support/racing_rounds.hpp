#pragma once
// Calls racing each other: `threads` threads, each running its calls in a fiber on a loop of its own
// (as on the server's socket threads), all of them starting each of `rounds` rounds at once.

#include <barrier>
#include <thread>
#include <vector>

#include "platform/fiber.hpp"

namespace testsupport {

// Calls `step(round, thread)` for every round on every thread; returns once all are done.
template <class Step>
void RaceRounds(int threads, int rounds, Step step) {
  std::barrier round_start(threads);
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int th = 0; th < threads; ++th) {
    workers.emplace_back([&, th] {
      platform::RunInFiber([&] {
        for (int round = 0; round < rounds; ++round) {
          round_start.arrive_and_wait();
          step(round, th);
        }
      });
    });
  }
}

}  // namespace testsupport
