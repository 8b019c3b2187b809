#pragma once
// Fibers: handler code that reads as blocking but runs on a socket thread's event loop. A fiber has
// its own stack; where it would block (a database socket, a free pool connection) it registers the
// wake-up with the event loop and switches back to it, so one thread serves many such handlers
// without a thread hand-off per request. Fibers never move between threads. Each stack has a fixed
// size with an inaccessible page below it: an overflow faults at once.
//
// Rules for code that may run in a fiber: never hold a mutex across a wait, and never wait inside a
// catch block (the C++ runtime keeps the exceptions being handled per thread, not per fiber).
//
// Everything that waits on the database or an outbound transfer runs in a fiber: requests on the
// socket threads, the background workers on a loop of their own (FiberThread), start-up through
// RunInFiber.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

class Fiber {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Clock = std::chrono::steady_clock;

  // Why a wait ended.
  enum class Wake { kReady, kStopped, kTimeout, kFailed };

  // One suspension's wake-up, safe to trigger from any thread; the first trigger wins.
  class Alarm {
   public:
    void Ring() const;

   private:
    friend class Fiber;
    struct State;
    std::shared_ptr<State> state_;
  };

  // The fiber will run `body` on the thread that runs `executor`.
  Fiber(Executor executor, std::function<void()> body);
  ~Fiber();  // the fiber must have finished (or never started)
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it waits or finishes. Called from the event loop; a fiber that runs an event
  // loop of its own (a test's) may resume that loop's fibers, and is itself current again after.
  void Resume();
  bool finished() const { return finished_; }

  // The fiber running on this thread, or nullptr outside fibers.
  static Fiber* Current();
  // The event loop the fiber runs on.
  const Executor& executor() const { return executor_; }
  // Names the event loop of the current fiber (nullptr outside fibers): equal for fibers of one thread.
  static const void* Home();

  // Suspend the current fiber until the descriptor is readable (or writable), `stop` fires or
  // `until` passes.
  static Wake WaitFd(int fd, bool for_write, std::optional<Clock::time_point> until,
                     const std::stop_token& stop);

  // A descriptor's registration with the event loop of the fiber that waits on it, kept across waits
  // (joining and leaving cost two system calls each) and moved when a fiber on another thread waits.
  // It watches a duplicate of the descriptor, so the owner may close its own at any time, and it ends
  // with the event loop if that goes first. Each wait re-arms the registration, so data that arrived
  // before the wait is reported too.
  class FdWatch {
   public:
    FdWatch();
    ~FdWatch();
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;

    // From a fiber: suspends it until fd is readable (or writable), `stop` fires or `until` passes.
    Wake Wait(int fd, bool for_write, std::optional<Clock::time_point> until, const std::stop_token& stop);
    // Ends the registration; from any thread, while no wait is pending.
    void Forget();
    // Whether the registration belongs to this thread's fiber, so a wait costs no system call.
    bool Local() const;

    struct Registration;

   private:
    std::unique_ptr<Registration> registration_;
  };

  // A fresh alarm for the current fiber, then a wait on it (and on `stop` and `until`).
  static Alarm NewAlarm();
  static Wake Sleep(const Alarm& alarm, std::optional<Clock::time_point> until, const std::stop_token& stop);
  // Suspends the current fiber until `until` passes (true) or `stop` fires (false).
  static bool SleepUntil(Clock::time_point until, const std::stop_token& stop);

 private:
  struct SwitchState;
  class StackAllocator;
  boost::context::fiber Enter(boost::context::fiber&& caller);
  static void Complete(const std::shared_ptr<Alarm::State>& state, Wake why);
  static Wake Suspend(const std::shared_ptr<Alarm::State>& state, std::optional<Clock::time_point> until,
                      const std::stop_token& stop);
  static Wake WaitReady(boost::asio::posix::basic_stream_descriptor<Executor>& descriptor, bool for_write,
                        std::optional<Clock::time_point> until, const std::stop_token& stop);
  void SwitchOut();

  Executor executor_;
  std::function<void()> body_;
  boost::context::fiber self_;    // where the fiber continues, while it is switched out
  boost::context::fiber caller_;  // where SwitchOut returns to, while the fiber runs
  bool started_ = false;
  bool finished_ = false;
  std::unique_ptr<SwitchState> sanitizer_;
};

// Runs `body` in a fiber on an event loop of its own, on the calling thread, until it finishes.
void RunFiberToEnd(const std::function<void()>& body);

// Runs `fn` in a fiber (see RunFiberToEnd) and returns its result: for the calls a plain thread makes
// into the fiber layers (start-up's ping and migrations, tests' helper threads).
template <class F>
std::invoke_result_t<F&> RunInFiber(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    RunFiberToEnd([&fn] { fn(); });
  } else {
    std::optional<R> result;
    RunFiberToEnd([&fn, &result] { result.emplace(fn()); });
    return std::move(*result);
  }
}

// Runs each of `bodies` in a fiber of its own on the current fiber's event loop, and returns once
// every one has finished: a fiber's share of work spread over several that wait side by side. From
// a fiber only; the bodies may wait, and may use what the caller's frame holds.
void RunTogether(std::vector<std::function<void()>> bodies);

// Fibers of one event loop waiting for a change another fiber of that loop makes (a resource set
// free): Wait suspends the caller until the next NotifyAll, or until `stop`. A waiter must check its
// condition again when woken. Not for use across threads.
class FiberWaitList {
 public:
  // False when `stop` ended the wait.
  bool Wait(const std::stop_token& stop);
  // Wakes every fiber waiting now.
  void NotifyAll();

 private:
  std::vector<Fiber::Alarm> waiting_;
};

// An event loop on a thread of its own, for fibers that live as long as the process (the background
// workers). The loop ends, and the destructor returns, once every fiber spawned on it has finished.
class FiberThread {
 public:
  FiberThread();
  ~FiberThread();
  FiberThread(const FiberThread&) = delete;
  FiberThread& operator=(const FiberThread&) = delete;

  // Starts `body` in a new fiber on the loop; from any thread.
  void Spawn(std::function<void()> body);

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace platform
