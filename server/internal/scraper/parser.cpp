#include "scraper/parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

// Modest's internal headers: its api.h headers clash with each other.
#include <modest/finder/finder.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>

#include "platform/text.hpp"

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
  kDateScope,  // the leftmost compound of kDate alone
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
    {".tweet-date", "tweet-date"},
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
// "descendant of" becomes an index range, a selection a sorted list of indices and a subtree's text
// one substring of the page's text. This walk and Modest's combinator walks are iterative: deeply
// nested pages cannot exhaust the stack.
class DocumentOrder {
 public:
  std::vector<myhtml_tree_node_t*> nodes;
  std::vector<std::size_t> last;  // index of the last node in each node's subtree

  explicit DocumentOrder(myhtml_tree_node_t* root) {
    Walk(root);
    CollectText();
  }

  static std::size_t IndexOf(const myhtml_tree_node_t* node) { return reinterpret_cast<std::size_t>(node->data); }

  // The matches strictly inside the subtree of node `at` (the node itself excluded).
  std::span<const std::size_t> Within(const std::vector<std::size_t>& matches, std::size_t at) const {
    auto lo = std::upper_bound(matches.begin(), matches.end(), at);
    auto hi = std::upper_bound(lo, matches.end(), last[at]);
    return {lo, hi};
  }

  // The text of a selection: every text node beneath each match, joined, trimmed. A text node
  // beneath several nested matches counts once, so a selection never costs more than the text
  // it covers, however its matches nest.
  std::string Text(std::span<const std::size_t> matches) const {
    std::string text;
    auto m = matches.begin();
    while (m != matches.end()) {
      text.append(SubtreeText(*m));
      m = std::upper_bound(m, matches.end(), last[*m]);  // past the matches nested in this one
    }
    std::string_view trimmed = platform::text::TrimSpace(text);
    if (trimmed.size() == text.size()) {
      return text;
    }
    return std::string(trimmed);
  }

  // Every text node of the subtree of node `at`, joined: one stretch of the page's text.
  std::string_view SubtreeText(std::size_t at) const {
    return std::string_view(all_text_).substr(text_begin_[at], text_begin_[last[at] + 1] - text_begin_[at]);
  }

 private:
  void Walk(myhtml_tree_node_t* root) {
    myhtml_tree_node_t* node = root;
    while (node != nullptr) {
      // The node's index in the tree's spare slot; it is read back as a number, never dereferenced.
      node->data = reinterpret_cast<void*>(nodes.size());  // NOLINT(performance-no-int-to-ptr)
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

  // The page's text nodes joined in document order, collected once; node i's text begins at
  // text_begin_[i], so each subtree's text is one substring of it.
  void CollectText() {
    text_begin_.reserve(nodes.size() + 1);
    for (myhtml_tree_node_t* node : nodes) {
      text_begin_.push_back(all_text_.size());
      if (myhtml_node_tag_id(node) == MyHTML_TAG__TEXT) {
        std::size_t len = 0;
        const char* text = myhtml_node_text(node, &len);
        if (text != nullptr) {
          all_text_.append(text, len);
        }
      }
    }
    text_begin_.push_back(all_text_.size());
  }

  std::string all_text_;
  std::vector<std::size_t> text_begin_;  // one per node, and the end
};

// The selectors whose key class `node` carries, as a bit set. A superset of what Modest may match:
// tokens split at every control or space byte and compare without case (quirks-mode pages match
// classes without case), on the first class attribute, the one Modest reads. Reads the tree's
// structs directly: this runs on every element of the page.
std::uint32_t Candidates(const myhtml_tree_node_t* node) {
  if (node->tag_id == MyHTML_TAG__TEXT || node->tag_id == MyHTML_TAG__COMMENT || node->token == nullptr) {
    return 0;
  }
  for (const myhtml_token_attr_t* attr = node->token->attr_first; attr != nullptr; attr = attr->next) {
    if (attr->key.data == nullptr || !platform::text::EqualFold(std::string_view(attr->key.data, attr->key.length), "class")) {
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
        if (platform::text::EqualFold(token, kSelectors[s].key_class)) {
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

// Asks Modest for every match of every selector that can start at a node. Starting at each node
// whose classes allow it lets a selector's ancestors lie anywhere in the document, as CSS means them.
class Matcher {
 public:
  Matcher(Engine& engine, const DocumentOrder& order) : engine_(engine), order_(order) {}

  void MatchAt(std::size_t at) {
    myhtml_tree_node_t* node = order_.nodes[at];
    std::uint32_t mask = Candidates(node);
    for (std::size_t s = 0; mask != 0; ++s, mask >>= 1) {
      if ((mask & 1u) == 0 || s == kDateScope) {
        continue;
      }
      // kDate walks every descendant of its starting node, so starting again at each nested
      // ".tweet-date" would cost the square of their nesting. From inside a subtree where it
      // started already it can only find what it found there: it starts at outermost scopes only.
      if (s == kDate) {
        if (date_scope_last_ && at <= *date_scope_last_) {
          continue;
        }
        if (!Run(kDateScope, node)) {
          continue;
        }
        date_scope_last_ = order_.last[at];
      }
      Run(static_cast<Selector>(s), node);
    }
  }

  Found& found() { return found_; }

 private:
  // Whether selector `s` starting at `node` matched anything.
  bool Run(Selector s, myhtml_tree_node_t* node) {
    std::size_t before = found_[s].size();
    mycss_selectors_list_t* list = engine_.list(s);
    for (std::size_t e = 0; e < list->entries_list_length; ++e) {
      mycss_selectors_specificity_t specificity = list->entries_list[e].specificity;
      modest_finder_node_combinator_undef(engine_.finder(), node, list, list->entries_list[e].entry, &specificity,
                                          CollectMatch, &found_[s]);
    }
    return found_[s].size() > before;
  }

  Engine& engine_;
  const DocumentOrder& order_;
  Found found_;
  std::optional<std::size_t> date_scope_last_;  // last node of the outermost scope kDate started in
};

struct Selections {
  std::array<std::vector<std::size_t>, kSelectorCount> matches;
};

// Every match of every selector in the document, as sorted document-order indices.
Selections SelectAll(Engine& engine, const DocumentOrder& order) {
  Matcher matcher(engine, order);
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
    matcher.MatchAt(i);
  }
  Found& found = matcher.found();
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
      KeepValidUtf8(*tweet);
      tweets.push_back(std::move(*tweet));
    }
  }
  return tweets;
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
    if (platform::text::EqualFold(word, kMonths[i])) {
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

// --- Error pages ---------------------------------------------------------------------------------

bool ContainsFold(std::string_view haystack, std::string_view lower_needle) {
  auto it = std::search(haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
                        [](char a, char b) { return platform::text::ToLower(a) == b; });
  return it != haystack.end();
}

bool ContainsAnyFold(std::string_view haystack, std::initializer_list<std::string_view> lower_needles) {
  return std::any_of(lower_needles.begin(), lower_needles.end(),
                     [&](std::string_view n) { return ContainsFold(haystack, n); });
}

// Texts and markup that give each kind away. Nitter's own pages write the first ones; the others
// come from the proxies and challenge walls put in front of public instances.
bool LooksRateLimited(std::string_view page) {
  return ContainsAnyFold(page, {"rate limited", "rate limit exceeded", "too many requests"});
}
bool LooksSearchDisabled(std::string_view page) {
  return ContainsAnyFold(page, {"search has been disabled", "search is disabled"});
}
bool LooksLikeChallenge(std::string_view page) {
  return ContainsAnyFold(page, {"just a moment...", "cf-chl", "cf_chl", "/cdn-cgi/challenge-platform",
                                "checking your browser", "anubis", "not a bot", "captcha"});
}

// --- Nesting depth -------------------------------------------------------------------------------

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsTagSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold children.
bool IsVoidElement(std::string_view name) {
  return OneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                      "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}
// Elements the tree builder merges into the one it has, however often they appear.
bool IsDocumentElement(std::string_view name) {
  return OneOf(name, {"html", "head", "body", "frameset"});
}
// Elements whose text runs to their own end tag, markup included (outside svg and math).
bool IsRawTextElement(std::string_view name) {
  return OneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}
// Elements that a start tag of their own name closes when it is the current one.
bool ClosesItsOwnKind(std::string_view name) {
  return OneOf(name, {"p", "li", "dt", "dd", "option", "tr", "td", "th"});
}
// Elements the tree builder reopens after another end tag closed them.
bool IsFormattingElement(std::string_view name) {
  return OneOf(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                      "u"});
}

// One pass over the tags of a page, keeping the stack of open elements by name.
class DepthScan {
 public:
  DepthScan(std::string_view html, std::size_t limit) : s_(html), limit_(limit) {}

  std::size_t Run() {
    while (pos_ < s_.size() && deepest_ <= limit_) {
      std::size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos || lt + 1 >= s_.size()) {
        break;
      }
      pos_ = lt + 1;
      const char next = s_[pos_];
      if (IsAsciiAlpha(next)) {
        StartTag();
      } else if (next == '/' && pos_ + 1 < s_.size() && IsAsciiAlpha(s_[pos_ + 1])) {
        ++pos_;
        EndTag();
      } else if (next == '!' && s_.substr(pos_, 3) == "!--") {
        SkipPast("-->", pos_ + 3);
      } else if (next == '!' || next == '?' || next == '/') {
        SkipPast(">", pos_);  // doctype, CDATA or a bogus comment
      }
      // Any other "<" is text.
    }
    return deepest_;
  }

 private:
  std::size_t Depth() const { return open_.size() + lingering_; }
  bool InForeignContent() const { return Count("svg") + Count("math") > 0; }
  int Count(const std::string& name) const {
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }

  std::string TagName() {
    std::string name;
    while (pos_ < s_.size() && !IsTagSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>') {
      name.push_back(platform::text::ToLower(s_[pos_++]));
    }
    return name;
  }

  // Reads the attributes up to the closing ">"; whether the tag ends in "/>". At the end of the page
  // the tag is unfinished, which drops it.
  bool Attributes(bool& finished) {
    finished = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (IsTagSpace(c)) {
        ++pos_;
      } else if (c == '>') {
        ++pos_;
        finished = true;
        return false;
      } else if (c == '/') {
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '>') {
          ++pos_;
          finished = true;
          return true;
        }
      } else {
        Attribute();
      }
    }
    return false;
  }

  void Attribute() {
    ++pos_;  // the name's first character may be anything, "=" included
    while (pos_ < s_.size() && !IsTagSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>' && s_[pos_] != '=') {
      ++pos_;
    }
    while (pos_ < s_.size() && IsTagSpace(s_[pos_])) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '=') {
      return;
    }
    ++pos_;
    while (pos_ < s_.size() && IsTagSpace(s_[pos_])) ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      std::size_t close = s_.find(s_[pos_], pos_ + 1);
      pos_ = close == std::string_view::npos ? s_.size() : close + 1;
      return;
    }
    while (pos_ < s_.size() && !IsTagSpace(s_[pos_]) && s_[pos_] != '>') ++pos_;
  }

  void StartTag() {
    std::string name = TagName();
    bool finished = false;
    const bool self_closing = Attributes(finished);
    if (!finished || IsVoidElement(name) || IsDocumentElement(name)) {
      return;
    }
    const bool foreign = InForeignContent() || name == "svg" || name == "math";
    if (self_closing && foreign) {
      return;
    }
    if (!foreign && IsRawTextElement(name)) {
      SkipRawText(name);
      return;
    }
    if (name == "plaintext" && !foreign) {
      pos_ = s_.size();  // the rest of the page is its text
      Push(std::move(name));
      return;
    }
    if (ClosesItsOwnKind(name) && !open_.empty() && open_.back() == name) {
      Pop(/*by_own_end_tag=*/true);
    }
    Push(std::move(name));
  }

  void EndTag() {
    std::string name = TagName();
    bool finished = false;
    (void)Attributes(finished);
    if (!finished) {
      return;
    }
    if (Count(name) == 0) {
      // A formatting element an earlier end tag closed ends here for good; other stray end tags
      // open nothing deeper.
      auto it = lingering_counts_.find(name);
      if (it != lingering_counts_.end() && it->second > 0) {
        --it->second;
        --lingering_;
      }
      return;
    }
    while (!open_.empty()) {
      const bool own = open_.back() == name;
      Pop(own);
      if (own) {
        break;
      }
    }
  }

  void Push(std::string name) {
    ++counts_[name];
    open_.push_back(std::move(name));
    deepest_ = std::max(deepest_, Depth());
  }

  void Pop(bool by_own_end_tag) {
    std::string& name = open_.back();
    --counts_[name];
    if (!by_own_end_tag && IsFormattingElement(name)) {
      ++lingering_counts_[name];
      ++lingering_;
    }
    open_.pop_back();
  }

  void SkipRawText(const std::string& name) {
    const std::string end = "</" + name;
    auto it = std::search(s_.begin() + static_cast<std::ptrdiff_t>(pos_), s_.end(), end.begin(), end.end(),
                          [](char a, char b) { return platform::text::ToLower(a) == b; });
    pos_ = static_cast<std::size_t>(it - s_.begin());  // the end tag itself is read as one
  }

  void SkipPast(std::string_view marker, std::size_t from) {
    std::size_t at = s_.find(marker, from);
    pos_ = at == std::string_view::npos ? s_.size() : at + marker.size();
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::vector<std::string> open_;
  std::unordered_map<std::string, int> counts_;
  std::unordered_map<std::string, int> lingering_counts_;
  std::size_t lingering_ = 0;  // formatting elements closed by another's end tag
  std::size_t deepest_ = 0;
};

}  // namespace

std::string_view ErrorPageName(ErrorPage kind) {
  switch (kind) {
    case ErrorPage::kErrorPanel: return "error panel";
    case ErrorPage::kRateLimit: return "rate limit page";
    case ErrorPage::kSearchDisabled: return "search disabled";
    case ErrorPage::kBotChallenge: return "bot challenge";
    case ErrorPage::kNotHtml: return "non-HTML body";
    case ErrorPage::kNestedTooDeep: return "nested too deep";
  }
  return "error page";
}

std::optional<ErrorPage> DetectErrorPage(std::string_view html) {
  std::string_view page = platform::text::TrimSpace(html);
  if (page.starts_with("\xEF\xBB\xBF")) {
    page.remove_prefix(3);
  }
  if (page.empty()) {
    return std::nullopt;
  }
  if (NestsTooDeep(page)) {
    return ErrorPage::kNestedTooDeep;
  }
  // Tweets, or a real empty result: what the texts below say, they say inside a tweet.
  if (ContainsAnyFold(page, {"timeline-item", "timeline-none", "timeline-end", "timeline-protected"})) {
    return std::nullopt;
  }
  if (!page.starts_with('<')) {
    if (LooksSearchDisabled(page)) return ErrorPage::kSearchDisabled;
    if (LooksRateLimited(page)) return ErrorPage::kRateLimit;
    return ErrorPage::kNotHtml;
  }
  if (LooksLikeChallenge(page)) return ErrorPage::kBotChallenge;
  if (LooksRateLimited(page)) return ErrorPage::kRateLimit;
  if (LooksSearchDisabled(page)) return ErrorPage::kSearchDisabled;
  if (ContainsFold(page, "error-panel")) return ErrorPage::kErrorPanel;
  return std::nullopt;
}

bool NestsTooDeep(std::string_view html) {
  return detail::NestingDepth(html, kMaxNestingDepth) > kMaxNestingDepth;
}

Result<std::vector<ParsedTweet>> ParseTimeline(std::string_view html) {
  // Refused before the tree builder, whose cost grows with the square of the depth, sees it.
  if (NestsTooDeep(html)) {
    return Error(fmt::format("failed to load HTML document: elements nested deeper than {} levels", kMaxNestingDepth),
                 ErrNestedTooDeep);
  }
  std::string repaired;
  html = ValidUtf8(html, repaired);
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

namespace detail {

std::size_t NestingDepth(std::string_view html, std::size_t limit) {
  return DepthScan(html, limit).Run();
}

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

}  // namespace detail
}  // namespace scraper
