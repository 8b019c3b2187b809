#pragma once
// A few threads of their own for the libpq calls that block (a cancel request, which opens a
// connection and waits for the server; the steps of opening a connection, which resolve host names),
// so that they never hold up a socket thread. Threads start when first needed, up to a maximum, and
// stay; chores beyond them queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::pg {

class Chores {
 public:
  explicit Chores(int max_threads);
  // Drops the chores not yet started; those under way finish on their own threads.
  ~Chores();
  Chores(const Chores&) = delete;
  Chores& operator=(const Chores&) = delete;

  // From a fiber: runs `chore` on a chore thread and returns once it is done, the fiber suspended
  // meanwhile.
  void Run(const std::function<void()>& chore);

  // Queues `chore` for a chore thread and returns at once.
  void Post(std::function<void()> chore);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the threads, which outlive the object when a chore lingers
};

}  // namespace platform::pg
