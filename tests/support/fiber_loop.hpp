#pragma once
// Fibers on one event loop, run on the test's thread until they all finish.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
  void Run() {
    io_.restart();
    io_.run();
    for (auto& f : fibers_) EXPECT_TRUE(f->finished());
  }
  // Runs the loop on the test thread while `other` acts from another thread.
  void RunWith(const std::function<void()>& other) {
    auto guard = boost::asio::make_work_guard(io_);
    std::thread t([&] {
      other();
      guard.reset();
    });
    Run();
    t.join();
  }

 private:
  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<platform::Fiber>> fibers_;
};

}  // namespace testsupport
