#include "platform/fiber.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {
namespace {

namespace asio = boost::asio;
namespace bctx = boost::context;

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Fiber::Executor>;
using Descriptor = asio::posix::basic_stream_descriptor<Fiber::Executor>;

// Handlers use little stack, but a deep call chain must not reach the guard page; untouched pages
// cost no memory.
constexpr std::size_t kStackSize = std::size_t{1} << 20;
// Stacks kept per thread once few of its fibers run. While many run, every stack that ends is kept:
// creating one costs three system calls, and unmapping one interrupts the other cores to flush their
// address caches, which under thousands of fibers in flight costs more than the fibers' own work.
constexpr std::size_t kStacksKeptIdle = 256;
constexpr std::size_t kFewFibers = 16;
// How long a thread must have run few fibers before its spare stacks beyond kStacksKeptIdle go: a
// load that comes in waves (thousands of calls answered at once, then as many new ones) would
// otherwise unmap and map its stacks again at every wave.
constexpr auto kQuietBeforeTrim = std::chrono::seconds(5);

thread_local Fiber* current = nullptr;

// The fiber running on this thread. Waiting is for fibers only: a wait from a plain thread is a
// fault of the caller, shown at once.
Fiber& Running() {
  if (current == nullptr) {
    std::fputs("fiber: a wait outside any fiber\n", stderr);
    std::abort();
  }
  return *current;
}

std::size_t PageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Maps a stack with an inaccessible page below it, so an overflow faults instead of corrupting
// memory; returns its top.
void* MapStack() {
  void* base = ::mmap(nullptr, PageSize() + kStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED || ::mprotect(base, PageSize(), PROT_NONE) != 0) {
    std::fputs("fiber: cannot map a stack\n", stderr);
    std::abort();
  }
  return static_cast<char*>(base) + PageSize() + kStackSize;
}

void* StackBottom(void* top) {
  return static_cast<char*>(top) - kStackSize;
}

void UnmapStack(void* top) {
  ::munmap(static_cast<char*>(StackBottom(top)) - PageSize(), PageSize() + kStackSize);
}

// Frames that never returned (a fiber's entry, say) leave their redzones poisoned for
// AddressSanitizer; the memory is about to serve a new fiber or to be unmapped and reused by
// anything else.
void CleanStack([[maybe_unused]] void* top) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(StackBottom(top), kStackSize);
#endif
}

// This thread's spare stacks, by their tops, and how many of its stacks are in use.
struct SpareStacks {
  std::vector<void*> tops;
  std::size_t in_use = 0;
  std::optional<std::chrono::steady_clock::time_point> quiet_since;  // since few fibers run
  ~SpareStacks() {
    for (void* top : tops) UnmapStack(top);
  }
};

SpareStacks& ThreadSpareStacks() {
  thread_local SpareStacks spare;
  return spare;
}

}  // namespace

// What AddressSanitizer must be told at each switch, so that it knows which stack is in use.
struct Fiber::SwitchState {
  void* fake_stack = nullptr;  // the fiber's, while it is switched out
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  const void* bottom = nullptr;  // the fiber's stack
};

// Hands Boost.Context this thread's guarded stacks, reusing spare ones. A fiber's stack comes back
// on the thread that ran it, as fibers never move.
class Fiber::StackAllocator {
 public:
  explicit StackAllocator(SwitchState& sanitizer) : sanitizer_(&sanitizer) {}

  bctx::stack_context allocate() {
    SpareStacks& spare = ThreadSpareStacks();
    void* top = nullptr;
    if (spare.tops.empty()) {
      top = MapStack();
    } else {
      top = spare.tops.back();
      spare.tops.pop_back();
    }
    if (++spare.in_use >= kFewFibers) spare.quiet_since.reset();
    sanitizer_->bottom = StackBottom(top);
    bctx::stack_context sctx;
    sctx.size = kStackSize;
    sctx.sp = top;
    return sctx;
  }

  void deallocate(bctx::stack_context& sctx) noexcept {
    CleanStack(sctx.sp);
    SpareStacks& spare = ThreadSpareStacks();
    spare.tops.push_back(sctx.sp);
    // A burst is over for a while: its stacks go back at once, not one by one while it lasts. (A
    // fiber that runs for the thread's whole life must not keep them.)
    if (--spare.in_use >= kFewFibers || spare.tops.size() <= kStacksKeptIdle) return;
    auto now = std::chrono::steady_clock::now();
    if (!spare.quiet_since) spare.quiet_since = now;
    if (now - *spare.quiet_since < kQuietBeforeTrim) return;
    while (spare.tops.size() > kStacksKeptIdle) {
      UnmapStack(spare.tops.back());
      spare.tops.pop_back();
    }
  }

 private:
  SwitchState* sanitizer_;  // told where the stack lies
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
void StartSwitch(void** fake_stack_save, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
}
void FinishSwitch(void* fake_stack, const void** bottom_old, std::size_t* size_old) {
  __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
}
#else
void StartSwitch(void**, const void*, std::size_t) {}
void FinishSwitch(void*, const void**, std::size_t*) {}
#endif

}  // namespace

struct Fiber::Alarm::State {
  Fiber* fiber = nullptr;
  bool done = false;  // the fiber's thread only
  Wake result = Wake::kReady;
};

// Ends a suspension, on the fiber's thread; later triggers of the same suspension do nothing.
void Fiber::Complete(const std::shared_ptr<Alarm::State>& state, Wake why) {
  if (state->done) return;
  state->done = true;
  state->result = why;
  state->fiber->Resume();
}

void Fiber::Alarm::Ring() const {
  auto state = state_;
  asio::post(state->fiber->executor_, [state] { Complete(state, Wake::kReady); });
}

Fiber::Fiber(Executor executor, std::function<void()> body)
    : executor_(std::move(executor)), body_(std::move(body)), sanitizer_(std::make_unique<SwitchState>()) {}

Fiber::~Fiber() {
  if (started_ && !finished_) {
    // A suspended fiber's frames would never unwind: whatever they hold would leak or dangle.
    std::fputs("fiber: destroyed while suspended\n", stderr);
    std::abort();
  }
}

Fiber* Fiber::Current() {
  return current;
}

const void* Fiber::Home() {
  return current == nullptr ? nullptr : &current->executor_.context();
}

// The fiber's first frame: runs the body, then returns to the event loop for good (Boost.Context
// then hands the stack back to the allocator, on the loop's stack).
bctx::fiber Fiber::Enter(bctx::fiber&& caller) {
  caller_ = std::move(caller);
  FinishSwitch(nullptr, &sanitizer_->caller_bottom, &sanitizer_->caller_size);
  try {
    body_();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fiber: uncaught exception: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fputs("fiber: uncaught exception\n", stderr);
    std::abort();
  }
  finished_ = true;
  StartSwitch(nullptr, sanitizer_->caller_bottom, sanitizer_->caller_size);
  return std::move(caller_);
}

void Fiber::Resume() {
  if (current == this || finished_) std::abort();
  Fiber* outer = current;
  if (!started_) {
    started_ = true;
    self_ = bctx::fiber(std::allocator_arg, StackAllocator(*sanitizer_),
                       [this](bctx::fiber&& caller) { return Enter(std::move(caller)); });
  }
  current = this;
  void* fake_stack = nullptr;
  StartSwitch(&fake_stack, sanitizer_->bottom, kStackSize);
  self_ = std::move(self_).resume();
  FinishSwitch(fake_stack, nullptr, nullptr);
  current = outer;
}

void Fiber::SwitchOut() {
  StartSwitch(&sanitizer_->fake_stack, sanitizer_->caller_bottom, sanitizer_->caller_size);
  caller_ = std::move(caller_).resume();
  FinishSwitch(sanitizer_->fake_stack, &sanitizer_->caller_bottom, &sanitizer_->caller_size);
}

Fiber::Wake Fiber::Suspend(const std::shared_ptr<Alarm::State>& state, std::optional<Clock::time_point> until,
                           const std::stop_token& stop) {
  Fiber* self = &Running();
  std::optional<Timer> timer;
  if (until) {
    timer.emplace(self->executor_, *until);
    timer->async_wait([state](const boost::system::error_code& ec) {
      if (!ec) Complete(state, Wake::kTimeout);
    });
  }
  // A stop may come from any thread: it is handed to the fiber's own.
  auto on_stop = [state, ex = self->executor_] {
    asio::post(ex, [state] { Complete(state, Wake::kStopped); });
  };
  std::optional<std::stop_callback<decltype(on_stop)>> stop_watch;
  if (stop.stop_possible()) stop_watch.emplace(stop, on_stop);
  self->SwitchOut();
  stop_watch.reset();
  if (timer) timer->cancel();
  return state->result;
}

Fiber::Alarm Fiber::NewAlarm() {
  Alarm alarm;
  alarm.state_ = std::make_shared<Alarm::State>();
  alarm.state_->fiber = &Running();
  return alarm;
}

Fiber::Wake Fiber::Sleep(const Alarm& alarm, std::optional<Clock::time_point> until,
                         const std::stop_token& stop) {
  return Suspend(alarm.state_, until, stop);
}

bool Fiber::SleepUntil(Clock::time_point until, const std::stop_token& stop) {
  return Sleep(NewAlarm(), until, stop) != Wake::kStopped;
}

// Suspends the current fiber until `descriptor` is ready, `stop` fires or `until` passes; a wait that
// ended otherwise is withdrawn from the event loop.
Fiber::Wake Fiber::WaitReady(Descriptor& descriptor, bool for_write, std::optional<Clock::time_point> until,
                             const std::stop_token& stop) {
  auto state = std::make_shared<Alarm::State>();
  state->fiber = &Running();
  descriptor.async_wait(for_write ? Descriptor::wait_write : Descriptor::wait_read,
                        [state](const boost::system::error_code& ec) {
                          if (ec != asio::error::operation_aborted)
                            Complete(state, ec ? Wake::kFailed : Wake::kReady);
                        });
  Wake why = Suspend(state, until, stop);
  if (why != Wake::kReady) {
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
  }
  return why;
}

Fiber::Wake Fiber::WaitFd(int fd, bool for_write, std::optional<Clock::time_point> until,
                          const std::stop_token& stop) {
  Descriptor descriptor(Running().executor_, fd);
  Wake why = WaitReady(descriptor, for_write, until, stop);
  descriptor.release();  // the descriptor belongs to its owner: only the event loop's interest ends
  return why;
}

// The registrations of one event loop, shared by the loop (through LoopWatches below) and each
// registration, so that a pool connection may outlive the loop its socket was watched by.
struct LoopRegistrations {
  std::mutex mu;
  std::unordered_set<Fiber::FdWatch::Registration*> live;
};

struct Fiber::FdWatch::Registration {
  Registration(const Executor& executor, int source, int copy) : executor(executor), source(source) {
    watched.emplace(executor, copy);
  }
  // Leaves the event loop, then closes the duplicate (a closed duplicate would stay in the loop's
  // interest list for as long as the owner's descriptor lives). Under the loop's lock.
  void Detach() {
    int copy = watched->release();
    ::close(copy);
    watched.reset();
    detached = true;
  }

  Executor executor;
  int source;                         // the owner's descriptor
  std::optional<Descriptor> watched;  // a duplicate of it, registered with the executor's event loop
  std::atomic<bool> detached{false};  // by Forget, or by the loop's end
  std::shared_ptr<LoopRegistrations> loop;
};

namespace {

// Ends every registration when its event loop ends. Created after the loop's descriptor service,
// so it is shut down before that service is.
class LoopWatches : public asio::execution_context::service {
 public:
  using Registration = Fiber::FdWatch::Registration;
  static inline asio::execution_context::id id;

  explicit LoopWatches(asio::execution_context& context)
      : service(context), registrations(std::make_shared<LoopRegistrations>()) {}

  void shutdown() override {
    std::lock_guard lock(registrations->mu);
    for (Registration* r : registrations->live) r->Detach();
    registrations->live.clear();
  }

  std::shared_ptr<LoopRegistrations> registrations;
};

}  // namespace

Fiber::FdWatch::FdWatch() = default;
Fiber::FdWatch::~FdWatch() {
  Forget();
}

void Fiber::FdWatch::Forget() {
  if (!registration_) return;
  {
    std::lock_guard lock(registration_->loop->mu);
    if (!registration_->detached) {
      registration_->loop->live.erase(registration_.get());
      registration_->Detach();
    }
  }
  registration_.reset();
}

bool Fiber::FdWatch::Local() const {
  return registration_ && current != nullptr && !registration_->detached &&
         registration_->executor == current->executor_;
}

Fiber::Wake Fiber::FdWatch::Wait(int fd, bool for_write, std::optional<Clock::time_point> until,
                                 const std::stop_token& stop) {
  const Executor& executor = Running().executor_;
  if (!registration_ || registration_->detached || registration_->source != fd ||
      registration_->executor != executor) {
    Forget();
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Wake::kFailed;
    auto registration = std::make_unique<Registration>(executor, fd, copy);
    registration->loop = asio::use_service<LoopWatches>(executor.context()).registrations;
    std::lock_guard lock(registration->loop->mu);
    registration->loop->live.insert(registration.get());
    registration_ = std::move(registration);
  }
  return WaitReady(*registration_->watched, for_write, until, stop);
}

// ---- loops for fibers outside the socket threads ----

void RunFiberToEnd(const std::function<void()>& body) {
  asio::io_context io{1};
  // A fiber may wait on an alarm rung from another thread (a chore): the loop waits for it too.
  auto work = asio::make_work_guard(io);
  Fiber fiber(io.get_executor(), body);
  asio::post(io, [&fiber] { fiber.Resume(); });
  while (!fiber.finished()) io.run_one();
}

void RunTogether(std::vector<std::function<void()>> bodies) {
  const Fiber::Executor executor = Running().executor();
  std::size_t running = bodies.size();
  const Fiber::Alarm all_done = Fiber::NewAlarm();
  std::vector<std::unique_ptr<Fiber>> fibers;
  fibers.reserve(bodies.size());
  for (std::function<void()>& body : bodies) {
    fibers.push_back(std::make_unique<Fiber>(executor, [&running, &all_done, body = std::move(body)] {
      body();
      // Rung on the loop, after this fiber's last switch: every fiber has finished when the caller
      // resumes, so it may destroy them.
      if (--running == 0) all_done.Ring();
    }));
    Fiber* fiber = fibers.back().get();
    asio::post(executor, [fiber] { fiber->Resume(); });
  }
  if (running > 0) Fiber::Sleep(all_done, std::nullopt, {});
}

bool FiberWaitList::Wait(const std::stop_token& stop) {
  waiting_.push_back(Fiber::NewAlarm());
  const Fiber::Alarm alarm = waiting_.back();
  return Fiber::Sleep(alarm, std::nullopt, stop) != Fiber::Wake::kStopped;
}

void FiberWaitList::NotifyAll() {
  // An alarm whose fiber a stop woke meanwhile is rung for nothing: the first trigger won.
  for (const Fiber::Alarm& alarm : std::exchange(waiting_, {})) alarm.Ring();
}

struct FiberThread::Loop {
  asio::io_context io{1};
  std::mutex mu;
  std::vector<std::unique_ptr<Fiber>> fibers;  // kept until the loop ends: each frees its stack there
  std::size_t running = 0;
  bool closing = false;
  std::optional<asio::executor_work_guard<Fiber::Executor>> work{io.get_executor()};

  // On the loop: the last fiber to finish after the owner let go ends the loop.
  void Finished() {
    std::lock_guard lock(mu);
    if (--running == 0 && closing) work.reset();
  }
};

FiberThread::FiberThread() : loop_(std::make_shared<Loop>()) {
  thread_ = std::thread([loop = loop_] { loop->io.run(); });
}

FiberThread::~FiberThread() {
  asio::post(loop_->io, [loop = loop_] {
    std::lock_guard lock(loop->mu);
    loop->closing = true;
    if (loop->running == 0) loop->work.reset();
  });
  thread_.join();
}

void FiberThread::Spawn(std::function<void()> body) {
  std::lock_guard lock(loop_->mu);
  ++loop_->running;
  loop_->fibers.push_back(
      std::make_unique<Fiber>(loop_->io.get_executor(), [loop = loop_.get(), body = std::move(body)] {
        body();
        asio::post(loop->io, [loop] { loop->Finished(); });
      }));
  Fiber* fiber = loop_->fibers.back().get();
  asio::post(loop_->io, [fiber] { fiber->Resume(); });
}

}  // namespace platform
