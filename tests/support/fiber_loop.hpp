#pragma once
// Fibers on one event loop, run on the test's thread until they all finish.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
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
  // Runs the loop until every fiber has finished.
  void Run() {
    Drive([] { return true; });
  }
  // Runs the loop on the test thread while `other` acts from another thread, until both are done.
  void RunWith(const std::function<void()>& other) {
    std::atomic<bool> other_done{false};
    std::thread t([&] {
      other();
      other_done = true;
      boost::asio::post(io_, [] {});  // wakes the loop to see it
    });
    Drive([&] { return other_done.load(); });
    t.join();
  }

 private:
  // The loop runs until every fiber has finished, not until it runs out of work: a fiber suspended
  // on a chore of another thread (a connect step) holds no work of the loop's own, and the HTTP
  // client keeps a wait on each idle connection it caches. The bound only keeps a broken test from
  // hanging.
  void Drive(const std::function<bool()>& other_done) {
    io_.restart();
    auto work = boost::asio::make_work_guard(io_);
    auto all_finished = [&] {
      for (auto& f : fibers_) {
        if (!f->finished()) return false;
      }
      return true;
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(all_finished() && other_done()) && std::chrono::steady_clock::now() < give_up) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    for (auto& f : fibers_) EXPECT_TRUE(f->finished());
  }

  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<platform::Fiber>> fibers_;
};

}  // namespace testsupport
