#include "platform/pg/chores.hpp"

#include <thread>

#include "platform/fiber.hpp"

namespace platform::pg {

struct Chores::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int max_threads = 1;
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  static void Work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mu);
    for (;;) {
      ++state->idle;
      state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (state->stopping) return;
      std::function<void()> chore = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      chore();
      chore = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
    }
  }
};

Chores::Chores(int max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

Chores::~Chores() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->cv.notify_all();
}

void Chores::Post(std::function<void()> chore) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(chore));
  if (state_->idle >= static_cast<int>(state_->queue.size()) || state_->threads >= state_->max_threads) {
    state_->cv.notify_one();
    return;
  }
  ++state_->threads;
  // Detached: a chore still under way when the pool goes (a cancel to an unresponsive server) must
  // not hold up its owner's destruction; the thread keeps the state alive until it ends.
  std::thread([state = state_] { State::Work(state); }).detach();
}

void Chores::Run(const std::function<void()>& chore) {
  Fiber::Alarm done = Fiber::NewAlarm();
  Post([&chore, done] {
    chore();
    done.Ring();
  });
  // No stop and no deadline: the chore uses the caller's data, so the fiber waits for its end.
  Fiber::Sleep(done, std::nullopt, std::stop_token());
}

}  // namespace platform::pg
