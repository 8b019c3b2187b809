/*
 * Runs submitted tasks on threads that share one queue under one mutex: a submission wakes a
 * waiting thread or starts another within the bound, and each thread empties the queue before it
 * waits or exits.
 */
#include "platform/http/handler_pool.hpp"

namespace platform::http {

HandlerPool::HandlerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Idle threads not yet woken by earlier submissions can take this one.
  if (idle_ >= tasks_.size()) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Work(); });
  }
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t HandlerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace platform::http
