// `.env` files of any content.

#include <cstdint>

#include "fuzz/input.hpp"
#include "platform/dotenv.hpp"

// Checks that a successful parse yields no variable with an empty name; a parse error is an
// accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto vars = platform::ParseDotenv(fuzz::AsText(data, size)); vars.ok()) {
    for (const auto& [name, value] : vars.value()) FUZZ_CHECK(!name.empty());
  }
  return 0;
}
