#include "platform/http/handler_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform::http {
namespace {

// Tasks that block until released, so the pool's shape can be read while they run.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int finished = 0;
  bool released = false;
  std::vector<int> order;

  std::function<void()> Task(int id) {
    return [this, id] {
      std::unique_lock lock(mu);
      ++running;
      order.push_back(id);
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      ++finished;
      cv.notify_all();
    };
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running >= n; });
  }
  void WaitFinished(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(HandlerPoolTest, GrowsOnDemandUpToTheBoundAndKeepsIdleThreads) {
  HandlerPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);
  Blocker b;
  for (int i = 0; i < 5; ++i) pool.Submit(b.Task(i));
  b.WaitRunning(3);
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.running, 3);  // two wait for a free thread
  }
  b.Release();
  b.WaitFinished(5);
  EXPECT_EQ(b.order.size(), 5u);
  // The queued tasks start last.
  EXPECT_EQ(std::min(b.order[3], b.order[4]), 3);
  EXPECT_EQ(std::max(b.order[3], b.order[4]), 4);

  // Threads stay; new work reuses them.
  Blocker again;
  again.Release();
  pool.Submit(again.Task(0));
  again.WaitFinished(1);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(HandlerPoolTest, DestructorRunsQueuedTasks) {
  int ran = 0;
  {
    HandlerPool pool(1);
    for (int i = 0; i < 10; ++i) pool.Submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace platform::http
