// Nitter pages of any shape through the timeline parser and the error-page check, and the statistic and
// date texts the parser reads.

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/text.hpp"
#include "scraper/error_page.hpp"
#include "scraper/nesting.hpp"
#include "scraper/parser.hpp"
#include "scraper/tweet_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page = fuzz::AsText(data, size);

  const bool too_deep = scraper::NestsTooDeep(page);
  FUZZ_CHECK(!too_deep || scraper::DetectErrorPage(page) == scraper::ErrorPage::kNestedTooDeep);
  auto tweets = scraper::ParseTimeline(page);
  FUZZ_CHECK(!too_deep || !tweets.ok());
  if (tweets.ok()) {
    for (const auto& t : tweets.value()) {
      FUZZ_CHECK(!t.id.empty());
      FUZZ_CHECK(!t.content.empty());
      // Whatever the page's bytes, what is stored is text PostgreSQL takes.
      for (const std::string* text : {&t.id, &t.author, &t.handle, &t.content}) {
        FUZZ_CHECK(platform::text::ToValidUtf8(*text) == *text);
      }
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
