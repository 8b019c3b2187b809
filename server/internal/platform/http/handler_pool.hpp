#pragma once
// Threads for handlers that may block (database, model calls): started on demand up to a bound and
// kept once started, so a burst pays the start-up once. Tasks beyond the bound wait in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max_threads);
  // Runs every task already submitted, then joins the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);

  std::size_t threads() const;
  std::size_t idle() const;

 private:
  void Work();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http
