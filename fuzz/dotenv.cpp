// `.env` files of any content.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "platform/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> warnings;
  // The checks below look for this name as a prefix, so it and the two `.env:` literals must
  // change together.
  auto vars = platform::ParseDotenv(fuzz::AsText(data, size), ".env", &warnings);
  if (vars.ok()) {
    for (const auto& [name, value] : vars.value()) FUZZ_CHECK(!name.empty());
  } else {
    // Every refusal names its line.
    FUZZ_CHECK(vars.error().message().starts_with(".env:"));
  }
  // Checked after success and refusal alike, whichever branch ran above.
  for (const std::string& warning : warnings) FUZZ_CHECK(warning.starts_with(".env:"));
  return 0;
}
