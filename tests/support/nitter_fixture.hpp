#pragma once
// The Nitter pages kept under tests/fixtures/nitter/, read whole.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// The bytes of fixture `name` (e.g. "timeline.html" or "errors/rate_limited.html"); a test failure
// when it is missing.
inline std::string NitterFixture(const std::string& name) {
  std::ifstream in(std::string(SERVER_SOURCE_DIR) + "/tests/fixtures/nitter/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testsupport
