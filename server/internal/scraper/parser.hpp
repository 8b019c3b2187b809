#pragma once
// Turns one Nitter page (account timeline, tweet search or thread) into the tweets it shows.
// A pure function of the page bytes: no I/O, no logging, no shared state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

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

// Deepest nesting of elements a page may have. Browsers build no deeper tree (they hang further
// elements beside the 512th level), so no real page needs more, while the HTML5 tree builder's cost
// grows with the square of the depth.
inline constexpr std::size_t kMaxNestingDepth = 512;
inline constexpr std::string_view ErrNestedTooDeep = "page nested too deep";

// Whether the elements of `html` nest deeper than kMaxNestingDepth, by one linear pass over its tags
// (see detail::NestingDepth).
bool NestsTooDeep(std::string_view html);

// Tag of the failure a page is when an instance served an error page instead of tweets; the
// error's text names the kind.
inline constexpr std::string_view ErrErrorPage = "nitter error page";

// What an instance serves instead of tweets when it cannot or will not answer. Such a page holds no
// timeline items, so ParseTimeline alone would read it as "no tweets".
enum class ErrorPage { kErrorPanel, kRateLimit, kSearchDisabled, kBotChallenge, kNotHtml, kNestedTooDeep };
std::string_view ErrorPageName(ErrorPage kind);

// The kind of error page `html` is: kNestedTooDeep for any page NestsTooDeep refuses, whatever it
// holds; otherwise nullopt for a page with timeline items, a real empty result
// (timeline-none, timeline-end, a protected account), an empty body, or a page with no sign of
// either. A pure function of the bytes, like ParseTimeline.
std::optional<ErrorPage> DetectErrorPage(std::string_view html);

// The count a statistic's text stands for: "1,234" → 1234, "12.3K" → 12300, "1.5M", "2B";
// unreadable text gives 0. Never negative: a leading sign reads as nothing.
std::int64_t parseStatString(std::string_view s);

namespace detail {

// Reads a date title such as "Mar 5, 2024 · 7:09 PM UTC"; nullopt when it does not fit.
// A zone other than UTC takes the offset the local zone uses under that abbreviation, else 0.
std::optional<platform::Time> ParseTweetDate(std::string_view title);

// How deep the elements of `html` nest as an HTML5 tree builder would nest them, counted from its
// tags alone in one pass; the count stops once it passes `limit`. An estimate that errs high only on
// malformed markup: void elements, implied end tags of repeated p, li, dt, dd, option, tr, td and th,
// end tags that close their open descendants, comments and the text of script, style and the like
// are read as a browser reads them; a formatting element (b, i, a, ...) closed by another's end tag
// still counts, since the tree builder may open it again; and "/>" closes only inside svg and math.
std::size_t NestingDepth(std::string_view html, std::size_t limit);

}  // namespace detail
}  // namespace scraper
