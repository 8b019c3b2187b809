#pragma once
// Holds a fake service's answer until the test opens the gate; the wait is bounded, so that a broken
// server fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testsupport
