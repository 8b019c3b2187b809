#include "scraper/parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "scraper/html_document.hpp"
#include "scraper/tweet_date.hpp"

namespace scraper {
namespace {

using html::Attribute;
using html::Document;
using html::DocumentOrder;
using html::HasClass;
using html::Selections;
using platform::Error;
using platform::Result;
using platform::Time;

// The selectors the item rule runs, compiled once per thread.
enum Selector : std::size_t {
  kItem,
  kFullname,
  kUsername,
  kContent,
  kLink,
  kDate,
  kStat,
  kStatIcon,
  kDateScope,  // the leftmost compound of kDate alone
  kSelectorCount,
};

constexpr std::array<html::SelectorRule, kSelectorCount> kSelectors = {{
    {".timeline-item", "timeline-item", std::nullopt},
    {".fullname", "fullname", std::nullopt},
    {".username", "username", std::nullopt},
    {".tweet-content", "tweet-content", std::nullopt},
    {"a.tweet-link", "tweet-link", std::nullopt},
    {".tweet-date a[title]", "tweet-date", kDateScope},
    {".tweet-stat", "tweet-stat", std::nullopt},
    // Nitter wraps a statistic's icon in a div.icon-container; older markup used a span. This
    // reads both.
    {".icon-container > span", "icon-container", std::nullopt},
    {".tweet-date", "tweet-date", std::nullopt},
}};
static_assert(kSelectorCount <= html::kMaxSelectors);

// "/alice/status/42#m" → "42".
std::string IdFromLink(std::string_view href) {
  std::size_t slash = href.rfind('/');
  std::string_view id = slash == std::string_view::npos ? href : href.substr(slash + 1);
  if (id.ends_with("#m")) {
    id.remove_suffix(2);
  }
  return std::string(id);
}

// The counts a statistic can set. A later statistic of a kind overwrites an earlier one, so an item
// takes, of each kind, the last statistic within it.
enum StatKind : std::size_t { kStatReplies, kStatRetweets, kStatLikes, kStatKindCount };

class ItemReader {
 public:
  ItemReader(const DocumentOrder& order, const Selections& sel) : order_(order), sel_(sel) { SortStats(); }

  std::optional<ParsedTweet> Read(std::size_t item) {
    myhtml_tree_node_t* node = order_.nodes[item];
    if (HasClass(node, "show-more") || HasClass(node, "more-replies")) {
      return std::nullopt;
    }
    ParsedTweet tweet;
    if (auto m = Within(kFullname, item); !m.empty()) {
      tweet.author = order_.Text(m);
    }
    if (auto m = Within(kUsername, item); !m.empty()) {
      tweet.handle = order_.Text(m);
    }
    if (auto m = Within(kContent, item); !m.empty()) {
      tweet.content = order_.Text(m);
    }
    if (auto m = Within(kLink, item); !m.empty()) {
      tweet.id = IdFromLink(Attribute(order_.nodes[m.front()], "href").value_or(""));
    }
    if (auto m = Within(kDate, item); !m.empty()) {
      std::string_view title = Attribute(order_.nodes[m.front()], "title").value_or("");
      if (!title.empty()) {
        std::optional<Time> at = detail::ParseTweetDate(title);
        tweet.created_at = at ? *at : Now();
      }
    }
    tweet.replies = LastCount(kStatReplies, item).value_or(0);
    tweet.retweets = LastCount(kStatRetweets, item).value_or(0);
    tweet.likes = LastCount(kStatLikes, item).value_or(0);
    if (tweet.id.empty() || tweet.content.empty()) {
      return std::nullopt;
    }
    return tweet;
  }

 private:
  std::span<const std::size_t> Within(Selector s, std::size_t at) const { return order_.Within(sel_.matches[s], at); }

  // Files every statistic of the page under its kind, once: nested items share their statistics.
  void SortStats() {
    for (std::size_t stat : sel_.matches[kStat]) {
      if (auto kind = KindOf(stat)) {
        stats_[*kind].push_back(stat);
        counts_[*kind].emplace_back();
      }
    }
  }

  // The kind the statistic's icon names; nullopt for a statistic without icon or class, and for
  // the kinds not counted (views, quotes and the like).
  std::optional<StatKind> KindOf(std::size_t stat) const {
    auto icons = Within(kStatIcon, stat);
    if (icons.empty()) {
      return std::nullopt;
    }
    std::optional<std::string_view> kind = Attribute(order_.nodes[icons.front()], "class");
    if (!kind) {
      return std::nullopt;
    }
    if (kind->find("icon-comment") != std::string_view::npos) {
      return kStatReplies;
    }
    if (kind->find("icon-retweet") != std::string_view::npos) {
      return kStatRetweets;
    }
    if (kind->find("icon-heart") != std::string_view::npos) {
      return kStatLikes;
    }
    return std::nullopt;
  }

  // The count of the last statistic of `kind` within `item`, read once per statistic.
  std::optional<std::int64_t> LastCount(StatKind kind, std::size_t item) {
    auto within = order_.Within(stats_[kind], item);
    if (within.empty()) {
      return std::nullopt;
    }
    std::size_t at = static_cast<std::size_t>(within.data() - stats_[kind].data()) + within.size() - 1;
    std::optional<std::int64_t>& count = counts_[kind][at];
    if (!count) {
      const std::size_t self[] = {stats_[kind][at]};
      count = parseStatString(order_.Text(self));
    }
    return count;
  }

  // One reading of the clock per page, taken when a date first fails to parse.
  Time Now() {
    if (!now_) {
      now_ = Time::Now();
    }
    return *now_;
  }

  const DocumentOrder& order_;
  const Selections& sel_;
  std::array<std::vector<std::size_t>, kStatKindCount> stats_;  // document order
  std::array<std::vector<std::optional<std::int64_t>>, kStatKindCount> counts_;
  std::optional<Time> now_;
};

// --- Text encoding -------------------------------------------------------------------------------

// The page as valid UTF-8: itself when it is (the common case, no copy), else with every byte that
// begins no valid sequence replaced by U+FFFD. PostgreSQL refuses text that is not UTF-8, so a
// stray byte would otherwise cost the whole tweet.
std::string_view ValidUtf8(std::string_view html, std::string& storage) {
  std::size_t i = 0;
  while (i < html.size()) {
    if (static_cast<unsigned char>(html[i]) < 0x80) {
      ++i;
      continue;
    }
    platform::text::Rune r = platform::text::DecodeRune(html.substr(i));
    if (r.code_point == platform::text::kReplacement && r.size == 1) {
      storage = platform::text::ToValidUtf8(html);
      return storage;
    }
    i += r.size;
  }
  return html;
}

// The tree builder is handed valid UTF-8, but around NUL bytes it can still split a sequence of the
// text it keeps; the texts stored are repaired once more, which costs a scan of each.
void KeepValidUtf8(ParsedTweet& tweet) {
  for (std::string* text : {&tweet.id, &tweet.author, &tweet.handle, &tweet.content}) {
    std::string storage;
    ValidUtf8(*text, storage);
    if (!storage.empty()) *text = std::move(storage);
  }
}

// The tweets of the page's items, in page order.
Result<std::vector<ParsedTweet>> Extract(const Document& doc) {
  auto sel = html::Select(doc, kSelectors);
  if (!sel.ok()) {
    return sel.error();
  }
  ItemReader reader(doc.order(), *sel);
  std::vector<ParsedTweet> tweets;
  for (std::size_t item : sel->matches[kItem]) {
    if (auto tweet = reader.Read(item)) {
      KeepValidUtf8(*tweet);
      tweets.push_back(std::move(*tweet));
    }
  }
  return tweets;
}

}  // namespace

Result<std::vector<ParsedTweet>> ParseTimeline(std::string_view html) {
  // Refused before the tree builder, whose cost grows with the square of the depth, sees it.
  if (NestsTooDeep(html)) {
    return Error(fmt::format("failed to load HTML document: elements nested deeper than {} levels", kMaxNestingDepth),
                 ErrNestedTooDeep);
  }
  std::string repaired;
  html = ValidUtf8(html, repaired);
  auto doc = Document::Load(html);
  if (!doc.ok()) {
    return Error::Wrap("failed to load HTML document: " + doc.error().message(), doc.error());
  }
  auto tweets = Extract(*doc);
  if (!tweets.ok()) {
    return Error::Wrap("failed to load HTML document: " + tweets.error().message(), tweets.error());
  }
  return tweets;
}

std::int64_t parseStatString(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  std::string number;
  number.reserve(s.size());
  for (char ch : s) {
    if (ch != ',' && ch != ' ') {
      number.push_back(ch);
    }
  }
  // Nothing but separators: no last character to read a suffix from.
  if (number.empty()) {
    return 0;
  }
  double multiplier = 1;
  switch (number.back()) {
    case 'k': case 'K': multiplier = 1e3; break;
    case 'm': case 'M': multiplier = 1e6; break;
    case 'b': case 'B': multiplier = 1e9; break;
    default: break;
  }
  if (multiplier != 1) {
    number.pop_back();
  }
  std::string_view text = number;
  // A count is never negative: a leading sign reads as nothing ("-5" counts 5). Only one sign.
  if (text.starts_with('+') || text.starts_with('-')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) {
      return 0;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return 0;
  }
  double count = value * multiplier;  // never negative: the text holds no sign now
  // Products beyond the 64-bit range saturate rather than wrap.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (count >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(count);  // truncates toward zero
}

}  // namespace scraper
