// Nitter pages of any shape through the timeline parser and the error-page check, and the statistic and
// date texts the parser reads.

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/text.hpp"
#include "scraper/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page = fuzz::AsText(data, size);

  (void)scraper::DetectErrorPage(page);
  if (auto tweets = scraper::ParseTimeline(page); tweets.ok()) {
    for (const auto& t : tweets.value()) {
      FUZZ_CHECK(!t.id.empty());
      FUZZ_CHECK(!t.content.empty());
    }
  }

  if (size <= 256) {
    scraper::parseStatString(page);
    scraper::detail::ParseTweetDate(page);
    std::string_view trimmed = platform::text::TrimSpace(page);
    FUZZ_CHECK(trimmed.data() >= page.data() && trimmed.data() + trimmed.size() <= page.data() + page.size());
  }
  return 0;
}
