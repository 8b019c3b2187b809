#pragma once
// Fibers on one event loop, run on the test's thread until they all finish.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fiber.hpp"

namespace testsupport {

class FiberLoop {
 public:
  void Spawn(std::function<void()> body) {
    fibers_.push_back(std::make_unique<platform::Fiber>(io_.get_executor(), std::move(body)));
    platform::Fiber* f = fibers_.back().get();
    boost::asio::post(io_, [f] { f->Resume(); });
  }
  // Runs the loop until every fiber has finished (or nothing is left to run). The HTTP client keeps a
  // wait on each idle connection it caches, as the server's loops do, so the loop need not run out of
  // work by itself.
  void Run() {
    Drive([] { return true; });
  }
  // Runs the loop on the test thread while `other` acts from another thread, until both are done.
  void RunWith(const std::function<void()>& other) {
    auto guard = boost::asio::make_work_guard(io_);
    std::atomic<bool> other_done{false};
    std::thread t([&] {
      other();
      other_done = true;
      boost::asio::post(io_, [] {});  // wakes the loop to see it
      guard.reset();
    });
    Drive([&] { return other_done.load(); });
    t.join();
  }

 private:
  void Drive(const std::function<bool()>& other_done) {
    io_.restart();
    auto all_finished = [&] {
      for (auto& f : fibers_) {
        if (!f->finished()) return false;
      }
      return true;
    };
    while (!(all_finished() && other_done()) && io_.run_one() > 0) {
    }
    for (auto& f : fibers_) EXPECT_TRUE(f->finished());
  }

  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<platform::Fiber>> fibers_;
};

}  // namespace testsupport
