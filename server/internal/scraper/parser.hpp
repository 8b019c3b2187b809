#pragma once
// Turns one Nitter page (account timeline, tweet search or thread) into the tweets it shows.
// A pure function of the page bytes: no I/O, no logging, no shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "scraper/error_page.hpp"
#include "scraper/nesting.hpp"

namespace scraper {

// One tweet as read from a page.
struct ParsedTweet {
  std::string id;       // the tweet's id on X; never empty in a parsed record
  std::string author;   // display name; empty when the page has none
  std::string handle;   // username text as the page shows it ("@alice"); empty when absent
  std::string content;  // never empty in a parsed record
  std::int64_t likes = 0;
  std::int64_t retweets = 0;
  std::int64_t replies = 0;
  platform::Time created_at;  // zero time when the page showed no date

  friend bool operator==(const ParsedTweet&, const ParsedTweet&) = default;
};

// The tweets of the page in page order. Only a document the HTML parser cannot load is an error
// ("failed to load HTML document: ..."), and so is a page nested deeper than kMaxNestingDepth
// (tagged ErrNestedTooDeep), refused before it is parsed; missing pieces leave fields empty or drop
// the item. Bytes that are not UTF-8 read as U+FFFD. Safe to call from several threads at once.
platform::Result<std::vector<ParsedTweet>> ParseTimeline(std::string_view html);

// The count a statistic's text stands for: "1,234" → 1234, "12.3K" → 12300, "1.5M", "2B";
// unreadable text gives 0. Never negative: a leading sign reads as nothing.
std::int64_t parseStatString(std::string_view s);

}  // namespace scraper
