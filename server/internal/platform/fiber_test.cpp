#include "platform/fiber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/fiber_loop.hpp"

namespace platform {
namespace {

using Wake = Fiber::Wake;

// A pipe whose ends close with the test.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  void Put(char c) const { ASSERT_EQ(::write(write_end, &c, 1), 1); }
  char Take() const {
    char c = 0;
    EXPECT_EQ(::read(read_end, &c, 1), 1);
    return c;
  }
};

using Loop = testsupport::FiberLoop;

TEST(Fiber, WaitsOnADescriptorWithoutBlockingOtherFibers) {
  Loop loop;
  Pipe first, second;
  std::vector<std::string> events;
  // The first fiber waits for data that only the second one sends: on one thread this finishes only
  // if waiting suspends the fiber instead of blocking the thread.
  loop.Spawn([&] {
    events.push_back("a waits");
    EXPECT_EQ(Fiber::WaitFd(first.read_end, false, std::nullopt, {}), Wake::kReady);
    events.push_back(std::string("a got ") + first.Take());
    second.Put('y');
  });
  loop.Spawn([&] {
    events.push_back("b sends");
    first.Put('x');
    Fiber::FdWatch watch;
    EXPECT_EQ(watch.Wait(second.read_end, false, std::nullopt, {}), Wake::kReady);
    events.push_back(std::string("b got ") + second.Take());
  });
  loop.Run();
  EXPECT_EQ(events, (std::vector<std::string>{"a waits", "b sends", "a got x", "b got y"}));
}

TEST(Fiber, WatchReportsDataThatArrivedBeforeTheWait) {
  Loop loop;
  Pipe pipe;
  loop.Spawn([&] {
    Fiber::FdWatch watch;
    for (char c : std::string("abc")) {
      pipe.Put(c);
      // Already readable when the wait starts, and again after a partial read.
      EXPECT_EQ(watch.Wait(pipe.read_end, false, std::nullopt, {}), Wake::kReady);
      EXPECT_EQ(pipe.Take(), c);
    }
    pipe.Put('d');
    pipe.Put('e');
    EXPECT_EQ(watch.Wait(pipe.read_end, false, std::nullopt, {}), Wake::kReady);
    EXPECT_EQ(pipe.Take(), 'd');
    EXPECT_EQ(watch.Wait(pipe.read_end, false, std::nullopt, {}), Wake::kReady);
    EXPECT_EQ(pipe.Take(), 'e');
  });
  loop.Run();
}

TEST(Fiber, WaitEndsOnStopOrDeadline) {
  Loop loop;
  Pipe pipe;
  std::stop_source already;
  already.request_stop();
  std::stop_source later;
  loop.Spawn([&] {
    EXPECT_EQ(Fiber::WaitFd(pipe.read_end, false, std::nullopt, already.get_token()), Wake::kStopped);
    auto soon = Fiber::Clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(Fiber::WaitFd(pipe.read_end, false, soon, {}), Wake::kTimeout);
    Fiber::FdWatch watch;
    EXPECT_EQ(watch.Wait(pipe.read_end, false, soon, {}), Wake::kTimeout);
    // A stop from another thread.
    EXPECT_EQ(watch.Wait(pipe.read_end, false, std::nullopt, later.get_token()), Wake::kStopped);
    // The watch still works after waits that ended early.
    pipe.Put('z');
    EXPECT_EQ(watch.Wait(pipe.read_end, false, std::nullopt, {}), Wake::kReady);
  });
  loop.RunWith([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
}

TEST(Fiber, AlarmRungFromAnotherThreadResumesOnce) {
  Loop loop;
  std::atomic<Fiber::Alarm*> published{nullptr};
  int resumed = 0;
  loop.Spawn([&] {
    Fiber::Alarm alarm = Fiber::NewAlarm();
    published = &alarm;
    EXPECT_EQ(Fiber::Sleep(alarm, std::nullopt, {}), Wake::kReady);
    ++resumed;
    // A second suspension is not ended by rings of the first one.
    Fiber::Alarm next = Fiber::NewAlarm();
    auto soon = Fiber::Clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(Fiber::Sleep(next, soon, {}), Wake::kTimeout);
  });
  loop.RunWith([&] {
    while (published.load() == nullptr) std::this_thread::yield();
    Fiber::Alarm* alarm = published.load();
    Fiber::Alarm copy = *alarm;
    copy.Ring();
    copy.Ring();
  });
  EXPECT_EQ(resumed, 1);
}

// Recursion that really uses its frames.
int Deep(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth % 100);
  frame[sizeof frame - 1] = frame[0];
  return depth == 0 ? 0 : Deep(depth - 1) + 1 + (frame[sizeof frame - 1] - frame[0]);
}

TEST(Fiber, StacksAreDeepAndReused) {
  Loop loop;
  int result = -1;
  loop.Spawn([&] { result = Deep(400); });  // about 400 KiB of stack
  loop.Run();
  EXPECT_EQ(result, 400);
  // Many fibers in a row, each one suspended once: stacks come back to the thread's cache.
  Loop many;
  int done = 0;
  for (int i = 0; i < 1000; ++i) {
    many.Spawn([&] {
      Fiber::Alarm alarm = Fiber::NewAlarm();
      alarm.Ring();
      EXPECT_EQ(Fiber::Sleep(alarm, std::nullopt, {}), Wake::kReady);
      ++done;
    });
  }
  many.Run();
  EXPECT_EQ(done, 1000);
}

TEST(FiberDeathTest, AnOverflowFaultsAtTheGuardPage) {
  // Far past the stack's end: without the guard page below it, the frames would run into whatever
  // memory lies there.
  EXPECT_DEATH(
      {
        Loop loop;
        loop.Spawn([] { Deep(1 << 16); });
        loop.Run();
      },
      "");
}

// Tests run in a fiber themselves (support/test_main.cpp): the loop's fibers run inside it, and it is
// current again once they have switched out.
TEST(Fiber, CurrentAndHome) {
  Fiber* const test = Fiber::Current();
  const void* const test_home = Fiber::Home();
  ASSERT_NE(test, nullptr);
  Loop loop;
  const void* homes[2] = {nullptr, nullptr};
  Fiber* inner[2] = {nullptr, nullptr};
  loop.Spawn([&] {
    homes[0] = Fiber::Home();
    inner[0] = Fiber::Current();
  });
  loop.Spawn([&] {
    homes[1] = Fiber::Home();
    inner[1] = Fiber::Current();
  });
  loop.Run();
  EXPECT_NE(homes[0], nullptr);
  EXPECT_EQ(homes[0], homes[1]);
  EXPECT_NE(homes[0], test_home);
  EXPECT_NE(inner[0], test);
  EXPECT_EQ(Fiber::Current(), test);
  EXPECT_EQ(Fiber::Home(), test_home);
}

TEST(Fiber, RunInFiberReturnsTheResultOnAPlainThread) {
  std::optional<int> got;
  bool had_fiber = false;
  std::thread plain([&] {
    got = RunInFiber([&] {
      had_fiber = Fiber::Current() != nullptr;
      // A wait suspends this fiber and lets its loop run the timer.
      Fiber::SleepUntil(Fiber::Clock::now() + std::chrono::milliseconds(5), std::stop_token());
      return 42;
    });
  });
  plain.join();
  EXPECT_TRUE(had_fiber);
  EXPECT_EQ(got, 42);
}

TEST(Fiber, RunTogetherReturnsOnceEveryBodyHasFinished) {
  Fiber* const caller = Fiber::Current();
  Pipe pipe;
  std::vector<std::string> events;
  std::vector<Fiber*> fibers;
  // The first body waits for what only the last one sends: side by side on one loop, or never.
  RunTogether({
      [&] {
        fibers.push_back(Fiber::Current());
        events.push_back("a waits");
        EXPECT_EQ(Fiber::WaitFd(pipe.read_end, false, std::nullopt, {}), Wake::kReady);
        events.push_back(std::string("a got ") + pipe.Take());
      },
      [&] {
        fibers.push_back(Fiber::Current());
        events.push_back("b sleeps");
        Fiber::SleepUntil(Fiber::Clock::now() + std::chrono::milliseconds(5), {});
        events.push_back("b woke");
      },
      [&] {
        fibers.push_back(Fiber::Current());
        events.push_back("c sends");
        pipe.Put('x');
      },
  });
  EXPECT_EQ(Fiber::Current(), caller);
  ASSERT_EQ(fibers.size(), 3u);
  EXPECT_NE(fibers[0], caller);
  EXPECT_NE(fibers[0], fibers[1]);
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"a waits", "b sleeps", "c sends"}));
  EXPECT_NE(std::find(events.begin(), events.end(), "a got x"), events.end());
  EXPECT_EQ(events.back(), "b woke") << "the caller waited for the slowest body";

  RunTogether({});  // nothing to wait for
  EXPECT_EQ(Fiber::Current(), caller);
}

TEST(FiberWaitList, NotifyWakesEveryWaiterAndAStopEndsOneWait) {
  FiberWaitList list;
  std::stop_source stop;
  int free_slots = 0;
  std::vector<std::string> events;
  RunTogether({
      [&] {
        // Woken, it finds its condition still false and waits again.
        while (free_slots == 0) ASSERT_TRUE(list.Wait({}));
        --free_slots;
        events.push_back("a took");
      },
      [&] {
        EXPECT_FALSE(list.Wait(stop.get_token()));
        events.push_back("b stopped");
      },
      [&] {
        stop.request_stop();
        list.NotifyAll();  // a sees no slot yet
        Fiber::SleepUntil(Fiber::Clock::now() + std::chrono::milliseconds(2), {});
        free_slots = 1;
        list.NotifyAll();
        events.push_back("c freed");
      },
  });
  EXPECT_EQ(free_slots, 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "a took"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "b stopped"), 1);
}

TEST(FiberThread, RunsFibersUntilTheyFinishAndStopsOnTheirToken) {
  std::stop_source stop;
  std::atomic<int> done{0};
  std::atomic<bool> stopped{false};
  {
    FiberThread thread;
    thread.Spawn([&] { ++done; });
    thread.Spawn([&, token = stop.get_token()] {
      stopped = !Fiber::SleepUntil(Fiber::Clock::now() + std::chrono::hours(1), token);
      ++done;
    });
    stop.request_stop();
  }  // returns once both fibers have finished
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace platform
