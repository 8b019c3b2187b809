#include "scraper/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

// Modest's internal headers: its api.h headers clash with each other.
#include <modest/finder/finder.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>

namespace scraper {
namespace {

using platform::Error;
using platform::Result;
using platform::Time;

// The selectors the item rule runs, compiled once per thread. Each one's leftmost compound needs a
// class, its key: a node without that class token cannot start a match, so Modest is asked only
// about nodes that carry one.
enum Selector : std::size_t {
  kItem,
  kFullname,
  kUsername,
  kContent,
  kLink,
  kDate,
  kStat,
  kStatIcon,
  kSelectorCount,
};

struct SelectorSpec {
  std::string_view text;
  std::string_view key_class;
};

constexpr std::array<SelectorSpec, kSelectorCount> kSelectors = {{
    {".timeline-item", "timeline-item"},
    {".fullname", "fullname"},
    {".username", "username"},
    {".tweet-content", "tweet-content"},
    {"a.tweet-link", "tweet-link"},
    {".tweet-date a[title]", "tweet-date"},
    {".tweet-stat", "tweet-stat"},
    // Nitter wraps a statistic's icon in a div.icon-container; older markup used a span. This
    // reads both.
    {".icon-container > span", "icon-container"},
}};

Error ModestError(std::string_view what, mystatus_t status) {
  return Error(fmt::format("{} failed (status {:#x})", what, static_cast<unsigned>(status)));
}

// Modest's parser, selector compiler and finder keep mutable state and are not thread-safe, so
// every thread that parses gets its own set, with the selectors compiled once.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    if (finder_ != nullptr) {
      modest_finder_destroy(finder_, true);
    }
    for (auto* list : lists_) {
      if (list != nullptr) {
        mycss_selectors_list_destroy(mycss_entry_selectors(entry_), list, true);
      }
    }
    if (entry_ != nullptr) {
      mycss_entry_destroy(entry_, true);
    }
    if (css_ != nullptr) {
      mycss_destroy(css_, true);
    }
    if (html_ != nullptr) {
      myhtml_destroy(html_);
    }
  }

  static Result<Engine*> ForThisThread() {
    thread_local std::unique_ptr<Engine> engine;
    if (engine == nullptr) {
      auto fresh = std::make_unique<Engine>();
      if (platform::Status st = fresh->Init(); !st.ok()) {
        return st.error();
      }
      engine = std::move(fresh);
    }
    return engine.get();
  }

  myhtml_t* html() const { return html_; }
  modest_finder_t* finder() const { return finder_; }
  mycss_selectors_list_t* list(Selector s) const { return lists_[s]; }

 private:
  platform::Status Init() {
    html_ = myhtml_create();
    if (html_ == nullptr) {
      return Error("myhtml_create failed");
    }
    // Single mode: the parse runs on the calling thread, no worker threads of Modest's own.
    if (mystatus_t st = myhtml_init(html_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0); st != 0) {
      myhtml_destroy(html_);
      html_ = nullptr;
      return ModestError("myhtml_init", st);
    }
    css_ = mycss_create();
    if (css_ == nullptr) {
      return Error("mycss_create failed");
    }
    if (mystatus_t st = mycss_init(css_); st != 0) {
      return ModestError("mycss_init", st);
    }
    entry_ = mycss_entry_create();
    if (entry_ == nullptr) {
      return Error("mycss_entry_create failed");
    }
    if (mystatus_t st = mycss_entry_init(css_, entry_); st != 0) {
      return ModestError("mycss_entry_init", st);
    }
    for (std::size_t i = 0; i < kSelectorCount; ++i) {
      mystatus_t st = 0;
      std::string_view text = kSelectors[i].text;
      lists_[i] =
          mycss_selectors_parse(mycss_entry_selectors(entry_), MyENCODING_UTF_8, text.data(), text.size(), &st);
      if (lists_[i] == nullptr || st != 0 || (lists_[i]->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0) {
        return Error(fmt::format("bad selector {}", text));
      }
    }
    finder_ = modest_finder_create_simple();
    if (finder_ == nullptr) {
      return Error("modest_finder_create failed");
    }
    return {};
  }

  myhtml_t* html_ = nullptr;
  mycss_t* css_ = nullptr;
  mycss_entry_t* entry_ = nullptr;
  std::array<mycss_selectors_list_t*, kSelectorCount> lists_{};
  modest_finder_t* finder_ = nullptr;
};

struct TreeDeleter {
  void operator()(myhtml_tree_t* tree) const { myhtml_tree_destroy(tree); }
};
using TreePtr = std::unique_ptr<myhtml_tree_t, TreeDeleter>;

Result<TreePtr> LoadDocument(Engine& engine, std::string_view html) {
  TreePtr tree(myhtml_tree_create());
  if (tree == nullptr) {
    return Error("myhtml_tree_create failed");
  }
  if (mystatus_t st = myhtml_tree_init(tree.get(), engine.html()); st != 0) {
    // A tree whose init failed cannot be destroyed safely; leak it rather than crash.
    (void)tree.release();
    return ModestError("myhtml_tree_init", st);
  }
  const char* data = html.empty() ? "" : html.data();
  if (mystatus_t st = myhtml_parse(tree.get(), MyENCODING_UTF_8, data, html.size()); st != 0) {
    return ModestError("myhtml_parse", st);
  }
  return tree;
}

// Every node of the document in document order. A subtree is one contiguous run of this order, so
// "descendant of" becomes an index range and a selection a sorted list of indices. This walk and
// Modest's combinator walks are iterative: deeply nested pages cannot exhaust the stack.
struct DocumentOrder {
  std::vector<myhtml_tree_node_t*> nodes;
  std::vector<std::size_t> last;  // index of the last node in each node's subtree

  explicit DocumentOrder(myhtml_tree_node_t* root) {
    myhtml_tree_node_t* node = root;
    while (node != nullptr) {
      node->data = reinterpret_cast<void*>(nodes.size());
      nodes.push_back(node);
      last.push_back(0);
      if (node->child != nullptr) {
        node = node->child;
        continue;
      }
      // A leaf: close it and every ancestor whose last child it ends, then move to the next sibling.
      for (;;) {
        last[IndexOf(node)] = nodes.size() - 1;
        if (node == root) {
          return;
        }
        if (node->next != nullptr) {
          node = node->next;
          break;
        }
        node = node->parent;
      }
    }
  }

  static std::size_t IndexOf(const myhtml_tree_node_t* node) { return reinterpret_cast<std::size_t>(node->data); }

  // The matches strictly inside the subtree of node `at` (the node itself excluded).
  std::span<const std::size_t> Within(const std::vector<std::size_t>& matches, std::size_t at) const {
    auto lo = std::upper_bound(matches.begin(), matches.end(), at);
    auto hi = std::upper_bound(lo, matches.end(), last[at]);
    return {lo, hi};
  }

  void AppendText(std::size_t at, std::string& out) const {
    for (std::size_t i = at; i <= last[at]; ++i) {
      if (myhtml_node_tag_id(nodes[i]) == MyHTML_TAG__TEXT) {
        std::size_t len = 0;
        const char* text = myhtml_node_text(nodes[i], &len);
        if (text != nullptr) {
          out.append(text, len);
        }
      }
    }
  }

  // The text of a selection: every text node beneath each match, joined, trimmed.
  std::string Text(std::span<const std::size_t> matches) const {
    std::string text;
    for (std::size_t m : matches) {
      AppendText(m, text);
    }
    std::string_view trimmed = detail::TrimUnicodeSpace(text);
    if (trimmed.size() == text.size()) {
      return text;
    }
    return std::string(trimmed);
  }
};

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The selectors whose key class `node` carries, as a bit set. A superset of what Modest may match:
// tokens split at every control or space byte and compare without case (quirks-mode pages match
// classes without case), on the first class attribute, the one Modest reads. Reads the tree's
// structs directly: this runs on every element of the page.
std::uint32_t Candidates(const myhtml_tree_node_t* node) {
  if (node->tag_id == MyHTML_TAG__TEXT || node->tag_id == MyHTML_TAG__COMMENT || node->token == nullptr) {
    return 0;
  }
  for (const myhtml_token_attr_t* attr = node->token->attr_first; attr != nullptr; attr = attr->next) {
    if (attr->key.data == nullptr || !EqualsAsciiNoCase(std::string_view(attr->key.data, attr->key.length), "class")) {
      continue;
    }
    std::string_view classes =
        attr->value.data == nullptr ? std::string_view() : std::string_view(attr->value.data, attr->value.length);
    std::uint32_t mask = 0;
    std::size_t i = 0;
    while (i < classes.size()) {
      while (i < classes.size() && static_cast<unsigned char>(classes[i]) <= 0x20) ++i;
      std::size_t start = i;
      while (i < classes.size() && static_cast<unsigned char>(classes[i]) > 0x20) ++i;
      std::string_view token = classes.substr(start, i - start);
      for (std::size_t s = 0; s < kSelectorCount; ++s) {
        if (EqualsAsciiNoCase(token, kSelectors[s].key_class)) {
          mask |= 1u << s;
        }
      }
    }
    return mask;
  }
  return 0;
}

using Found = std::array<std::vector<myhtml_tree_node_t*>, kSelectorCount>;

void CollectMatch(modest_finder_t*, myhtml_tree_node_t* node, mycss_selectors_list_t*, mycss_selectors_entry_t*,
                  mycss_selectors_specificity_t*, void* ctx) {
  static_cast<std::vector<myhtml_tree_node_t*>*>(ctx)->push_back(node);
}

// Asks Modest for every match of every selector that can start at `node`. Starting at each node
// whose classes allow it lets a selector's ancestors lie anywhere in the document, as CSS means them.
void MatchAt(Engine& engine, myhtml_tree_node_t* node, Found& found) {
  std::uint32_t mask = Candidates(node);
  for (std::size_t s = 0; mask != 0; ++s, mask >>= 1) {
    if ((mask & 1u) == 0) {
      continue;
    }
    mycss_selectors_list_t* list = engine.list(static_cast<Selector>(s));
    for (std::size_t e = 0; e < list->entries_list_length; ++e) {
      mycss_selectors_specificity_t specificity = list->entries_list[e].specificity;
      modest_finder_node_combinator_undef(engine.finder(), node, list, list->entries_list[e].entry, &specificity,
                                          CollectMatch, &found[s]);
    }
  }
}

struct Selections {
  std::array<std::vector<std::size_t>, kSelectorCount> matches;
};

// Every match of every selector in the document, as sorted document-order indices.
Selections SelectAll(Engine& engine, const DocumentOrder& order) {
  Found found;
  // Reading every element's class is bound by memory latency: its token and attributes lie apart
  // from the tree nodes. Fetch them a few nodes ahead.
  const auto& nodes = order.nodes;
  constexpr std::size_t kTokenAhead = 16;
  constexpr std::size_t kAttrAhead = 8;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i + kTokenAhead < nodes.size()) {
      __builtin_prefetch(nodes[i + kTokenAhead]->token);
    }
    if (i + kAttrAhead < nodes.size() && nodes[i + kAttrAhead]->token != nullptr) {
      __builtin_prefetch(nodes[i + kAttrAhead]->token->attr_first);
    }
    MatchAt(engine, nodes[i], found);
  }
  Selections sel;
  for (std::size_t s = 0; s < kSelectorCount; ++s) {
    auto& m = sel.matches[s];
    m.reserve(found[s].size());
    for (const myhtml_tree_node_t* node : found[s]) {
      m.push_back(DocumentOrder::IndexOf(node));
    }
    // Nested starting nodes report a match again, and "A > B" can report out of document order.
    std::sort(m.begin(), m.end());
    m.erase(std::unique(m.begin(), m.end()), m.end());
  }
  return sel;
}

std::optional<std::string_view> Attribute(myhtml_tree_node_t* node, std::string_view key) {
  myhtml_tree_attr_t* attr = myhtml_attribute_by_key(node, key.data(), key.size());
  if (attr == nullptr) {
    return std::nullopt;
  }
  std::size_t len = 0;
  const char* value = myhtml_attribute_value(attr, &len);
  return value == nullptr ? std::string_view() : std::string_view(value, len);
}

bool HasClass(myhtml_tree_node_t* node, std::string_view name) {
  std::string_view classes = Attribute(node, "class").value_or("");
  constexpr std::string_view kAsciiSpace = " \t\n\f\r";
  std::size_t pos = 0;
  while (pos < classes.size()) {
    std::size_t start = classes.find_first_not_of(kAsciiSpace, pos);
    if (start == std::string_view::npos) {
      break;
    }
    std::size_t end = classes.find_first_of(kAsciiSpace, start);
    if (end == std::string_view::npos) {
      end = classes.size();
    }
    if (classes.substr(start, end - start) == name) {
      return true;
    }
    pos = end;
  }
  return false;
}

// "/alice/status/42#m" → "42".
std::string IdFromLink(std::string_view href) {
  std::size_t slash = href.rfind('/');
  std::string_view id = slash == std::string_view::npos ? href : href.substr(slash + 1);
  if (id.ends_with("#m")) {
    id.remove_suffix(2);
  }
  return std::string(id);
}

class ItemReader {
 public:
  ItemReader(const DocumentOrder& order, const Selections& sel) : order_(order), sel_(sel) {}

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
    for (std::size_t stat : Within(kStat, item)) {
      ReadStat(stat, tweet);
    }
    if (tweet.id.empty() || tweet.content.empty()) {
      return std::nullopt;
    }
    return tweet;
  }

 private:
  std::span<const std::size_t> Within(Selector s, std::size_t at) const { return order_.Within(sel_.matches[s], at); }

  void ReadStat(std::size_t stat, ParsedTweet& tweet) const {
    auto icons = Within(kStatIcon, stat);
    if (icons.empty()) {
      return;
    }
    std::optional<std::string_view> kind = Attribute(order_.nodes[icons.front()], "class");
    if (!kind) {
      return;
    }
    const std::size_t self[] = {stat};
    std::int64_t count = parseStatString(order_.Text(self));
    if (kind->find("icon-comment") != std::string_view::npos) {
      tweet.replies = count;
    } else if (kind->find("icon-retweet") != std::string_view::npos) {
      tweet.retweets = count;
    } else if (kind->find("icon-heart") != std::string_view::npos) {
      tweet.likes = count;
    }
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
  std::optional<Time> now_;
};

Result<std::vector<ParsedTweet>> Extract(Engine& engine, myhtml_tree_t* tree) {
  myhtml_tree_node_t* document = myhtml_tree_get_document(tree);
  if (document == nullptr) {
    return std::vector<ParsedTweet>{};
  }
  DocumentOrder order(document);
  Selections sel = SelectAll(engine, order);
  ItemReader reader(order, sel);
  std::vector<ParsedTweet> tweets;
  for (std::size_t item : sel.matches[kItem]) {
    if (auto tweet = reader.Read(item)) {
      tweets.push_back(std::move(*tweet));
    }
  }
  return tweets;
}

// --- Unicode white space -------------------------------------------------------------------------

// Decodes one UTF-8 sequence at the start of `s`; nullopt when it is not valid UTF-8.
std::optional<char32_t> DecodeRune(std::string_view s, std::size_t& width) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned char c = b(0);
  if (c < 0x80) {
    width = 1;
    return c;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  width = n;
  return cp;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// --- Dates -----------------------------------------------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool Literal(std::string_view lit) {
    if (s.substr(pos).starts_with(lit)) {
      pos += lit.size();
      return true;
    }
    return false;
  }
  bool IsDigit(std::size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // One or two digits.
  bool Number12(int& out) {
    if (!IsDigit(pos)) {
      return false;
    }
    out = s[pos++] - '0';
    if (IsDigit(pos)) {
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  bool Digits(std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(pos)) {
        return false;
      }
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  std::string_view Rest() const { return s.substr(pos); }
};

bool ReadMonth(Cursor& c, int& month) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string_view word = c.s.substr(c.pos, 3);
  if (word.size() != 3) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (std::size_t k = 0; k < 3; ++k) {
      char ch = word[k];
      if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
      same = same && ch == kMonths[i][k];
    }
    if (same) {
      month = i + 1;
      c.pos += 3;
      return true;
    }
  }
  return false;
}

// The shapes zone abbreviations take: three capitals (PST), four ending in T (CEST) or WITA, five
// ending in T (ACWST), and the two mixed-case ones ChST and MeST.
bool IsZoneAbbreviation(std::string_view z) {
  if (z == "ChST" || z == "MeST" || z == "WITA") {
    return true;
  }
  if (z.size() < 3 || z.size() > 5) {
    return false;
  }
  for (char ch : z) {
    if (ch < 'A' || ch > 'Z') {
      return false;
    }
  }
  return z.size() == 3 || z.back() == 'T';
}

// The offset the local zone uses under `abbr` around the civil time `wall` (read as if UTC):
// preferably the one in effect at the instant it would denote, else any seen within a year of it.
std::optional<long> LocalOffsetFor(std::string_view abbr, std::int64_t wall) {
  auto local = [](std::int64_t at, std::tm& tm) {
    std::time_t t = static_cast<std::time_t>(at);
    return localtime_r(&t, &tm) != nullptr && tm.tm_zone != nullptr;
  };
  constexpr std::int64_t kDay = 86400;
  std::vector<long> offsets;
  for (std::int64_t day = -366; day <= 366; ++day) {
    std::tm tm{};
    if (local(wall + day * kDay, tm) && abbr == tm.tm_zone &&
        std::find(offsets.begin(), offsets.end(), tm.tm_gmtoff) == offsets.end()) {
      offsets.push_back(tm.tm_gmtoff);
    }
  }
  for (long offset : offsets) {
    std::tm tm{};
    if (local(wall - offset, tm) && abbr == tm.tm_zone) {
      return tm.tm_gmtoff;
    }
  }
  if (!offsets.empty()) {
    return offsets.front();
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ParsedTweet>> ParseTimeline(std::string_view html) {
  auto engine = Engine::ForThisThread();
  if (!engine.ok()) {
    return Error::Wrap("failed to load HTML document: " + engine.error().message(), engine.error());
  }
  auto tree = LoadDocument(**engine, html);
  if (!tree.ok()) {
    return Error::Wrap("failed to load HTML document: " + tree.error().message(), tree.error());
  }
  return Extract(**engine, tree->get());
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
  // from_chars takes no leading "+", which a decimal number may carry.
  if (text.starts_with('+')) {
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
  double count = value * multiplier;
  // Products beyond the 64-bit range saturate rather than wrap.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (count >= kLimit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (count < -kLimit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(count);  // truncates toward zero
}

namespace detail {

std::optional<Time> ParseTweetDate(std::string_view title) {
  Cursor c{title};
  int month = 0;
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  if (!ReadMonth(c, month) || !c.Literal(" ") || !c.Number12(day) || !c.Literal(", ") || !c.Digits(4, year) ||
      !c.Literal(" \xC2\xB7 ") || !c.Number12(hour) || !c.Literal(":") || !c.Digits(2, minute) || !c.Literal(" ")) {
    return std::nullopt;
  }
  bool pm = false;
  if (c.Literal("PM")) {
    pm = true;
  } else if (!c.Literal("AM")) {
    return std::nullopt;
  }
  if (!c.Literal(" ") || hour > 12 || minute > 59 ||
      !platform::IsValidDate(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return std::nullopt;
  }
  if (pm && hour < 12) {
    hour += 12;
  } else if (!pm && hour == 12) {
    hour = 0;
  }
  std::int64_t wall = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60;
  std::string_view zone = c.Rest();
  if (zone.starts_with("UTC")) {
    return zone.size() == 3 ? std::optional<Time>(Time::FromUnix(wall)) : std::nullopt;
  }
  if (!IsZoneAbbreviation(zone)) {
    return std::nullopt;
  }
  return Time::FromUnix(wall - LocalOffsetFor(zone, wall).value_or(0));
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t width = 0;
    auto rune = DecodeRune(s, width);
    if (!rune || !IsUnicodeSpace(*rune)) {
      break;
    }
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes from the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t width = 0;
    auto rune = DecodeRune(s.substr(start), width);
    if (!rune || start + width != s.size() || !IsUnicodeSpace(*rune)) {
      break;
    }
    s.remove_suffix(width);
  }
  return s;
}

}  // namespace detail
}  // namespace scraper
