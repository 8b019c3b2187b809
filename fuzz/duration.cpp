// Duration settings (MONITOR_INTERVAL and the like) and the RFC 3339 times of request bodies: what
// parses formats back to the same value.

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  if (auto d = platform::ParseDuration(text)) {
    FUZZ_CHECK(d->count() >= 0);
    std::string formatted = platform::FormatDuration(*d);
    auto again = platform::ParseDuration(formatted);
    FUZZ_CHECK(again && *again == *d);
  }

  // Times written back as RFC 3339 read again the same, within the four-digit years.
  constexpr std::int64_t kYear10000 = 253402300800;
  if (auto t = platform::Time::ParseRfc3339(text); t && t->unix_seconds() < kYear10000 &&
                                                    t->unix_seconds() >= platform::Time::kZeroSeconds) {
    auto again = platform::Time::ParseRfc3339(t->Rfc3339());
    FUZZ_CHECK(again && *again == *t);
    auto from_pg = platform::Time::ParsePg(t->PgText());
    FUZZ_CHECK(!from_pg || from_pg->unix_seconds() == t->unix_seconds());
  }
  platform::Time::ParsePg(text);
  return 0;
}
