#pragma once
// Runs a function on a thread whose stack is as small as a fiber's, so that code walking outside
// data by recursion per nesting level overflows it in a test instead of in production.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace testsupport {

inline constexpr std::size_t kFiberStackBytes = 256 * 1024;

inline void RunOnSmallStack(const std::function<void()>& f, std::size_t stack_bytes = kFiberStackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace testsupport
