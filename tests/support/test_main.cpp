// The tests' entry point: every test body runs in a fiber, as handler code does, so that tests call
// the database and the outbound client the one way they are made to be called. A test that drives
// fibers of its own runs their loop from this fiber (support/fiber_loop.hpp).

#include <gtest/gtest.h>

#include "platform/fiber.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return platform::RunInFiber([] { return RUN_ALL_TESTS(); });
}
