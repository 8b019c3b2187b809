#include "scraper/html_document.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

// Modest's internal headers: its api.h headers clash with each other.
#include <modest/finder/finder.h>
#include <mycss/selectors/init.h>

#include "platform/text.hpp"

namespace scraper::html {
namespace {

using platform::Error;
using platform::Result;

using SelectorLists = std::array<mycss_selectors_list_t*, kMaxSelectors>;

Error ModestError(std::string_view what, mystatus_t status) {
  return Error(fmt::format("{} failed (status {:#x})", what, static_cast<unsigned>(status)));
}

// Modest's parser, selector compiler and finder keep mutable state and are not thread-safe, so
// every thread that parses gets its own set, with each table of selectors compiled once.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    if (finder_ != nullptr) {
      modest_finder_destroy(finder_, true);
    }
    for (const Compiled& table : compiled_) {
      Destroy(table.lists);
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

  // The compiled lists of `table`, compiled on its first use. A table that fails to compile is
  // compiled again on the next call.
  Result<const SelectorLists*> Lists(std::span<const SelectorRule> table) {
    for (const Compiled& c : compiled_) {
      if (c.table == table.data()) {
        return &c.lists;
      }
    }
    if (table.size() > kMaxSelectors) {
      return Error(fmt::format("{} selectors exceed the {} a table may hold", table.size(), kMaxSelectors));
    }
    Compiled c{.table = table.data()};
    for (std::size_t i = 0; i < table.size(); ++i) {
      mystatus_t st = 0;
      std::string_view text = table[i].text;
      c.lists[i] =
          mycss_selectors_parse(mycss_entry_selectors(entry_), MyENCODING_UTF_8, text.data(), text.size(), &st);
      if (c.lists[i] == nullptr || st != 0 || (c.lists[i]->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) != 0 ||
          table[i].outermost_scope >= table.size()) {
        Destroy(c.lists);
        return Error(fmt::format("bad selector {}", text));
      }
    }
    return &compiled_.emplace_back(c).lists;
  }

 private:
  struct Compiled {
    const SelectorRule* table = nullptr;
    SelectorLists lists{};
  };

  void Destroy(const SelectorLists& lists) {
    for (auto* list : lists) {
      if (list != nullptr) {
        mycss_selectors_list_destroy(mycss_entry_selectors(entry_), list, true);
      }
    }
  }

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
    finder_ = modest_finder_create_simple();
    if (finder_ == nullptr) {
      return Error("modest_finder_create failed");
    }
    return {};
  }

  myhtml_t* html_ = nullptr;
  mycss_t* css_ = nullptr;
  mycss_entry_t* entry_ = nullptr;
  std::vector<Compiled> compiled_;
  modest_finder_t* finder_ = nullptr;
};

// The selectors of `table` whose key class `node` carries, as a bit set. A superset of what Modest
// may match: tokens split at every control or space byte and compare without case (quirks-mode pages
// match classes without case), on the first class attribute, the one Modest reads. Reads the tree's
// structs directly: this runs on every element of the page.
std::uint32_t Candidates(const myhtml_tree_node_t* node, std::span<const SelectorRule> table) {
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
      for (std::size_t s = 0; s < table.size(); ++s) {
        if (platform::text::EqualFold(token, table[s].key_class)) {
          mask |= 1u << s;
        }
      }
    }
    return mask;
  }
  return 0;
}

using Found = std::array<std::vector<myhtml_tree_node_t*>, kMaxSelectors>;

void CollectMatch(modest_finder_t*, myhtml_tree_node_t* node, mycss_selectors_list_t*, mycss_selectors_entry_t*,
                  mycss_selectors_specificity_t*, void* ctx) {
  static_cast<std::vector<myhtml_tree_node_t*>*>(ctx)->push_back(node);
}

// The selectors another one runs within as its outermost scope, as a bit set.
std::uint32_t ScopeOnly(std::span<const SelectorRule> table) {
  std::uint32_t mask = 0;
  for (const SelectorRule& rule : table) {
    if (rule.outermost_scope) {
      mask |= 1u << *rule.outermost_scope;
    }
  }
  return mask;
}

// Asks Modest for every match of every selector that can start at a node.
class Matcher {
 public:
  Matcher(const Engine& engine, const SelectorLists& lists, std::span<const SelectorRule> table,
          const DocumentOrder& order)
      : finder_(engine.finder()), lists_(lists), table_(table), order_(order), scope_only_(ScopeOnly(table)) {}

  void MatchAt(std::size_t at) {
    myhtml_tree_node_t* node = order_.nodes[at];
    std::uint32_t mask = Candidates(node, table_) & ~scope_only_;
    for (std::size_t s = 0; mask != 0; ++s, mask >>= 1) {
      if ((mask & 1u) == 0) {
        continue;
      }
      if (std::optional<std::size_t> scope = table_[s].outermost_scope) {
        if (scope_last_[s] && at <= *scope_last_[s]) {
          continue;
        }
        if (!Run(*scope, node)) {
          continue;
        }
        scope_last_[s] = order_.last[at];
      }
      Run(s, node);
    }
  }

  Found& found() { return found_; }

 private:
  // Whether selector `s` starting at `node` matched anything.
  bool Run(std::size_t s, myhtml_tree_node_t* node) {
    std::size_t before = found_[s].size();
    mycss_selectors_list_t* list = lists_[s];
    for (std::size_t e = 0; e < list->entries_list_length; ++e) {
      mycss_selectors_specificity_t specificity = list->entries_list[e].specificity;
      modest_finder_node_combinator_undef(finder_, node, list, list->entries_list[e].entry, &specificity,
                                          CollectMatch, &found_[s]);
    }
    return found_[s].size() > before;
  }

  modest_finder_t* finder_;
  const SelectorLists& lists_;
  std::span<const SelectorRule> table_;
  const DocumentOrder& order_;
  std::uint32_t scope_only_;
  Found found_;
  // For each selector with an outermost scope, the last node of the outermost one it started in.
  std::array<std::optional<std::size_t>, kMaxSelectors> scope_last_{};
};

}  // namespace

DocumentOrder::DocumentOrder(myhtml_tree_node_t* root) {
  Walk(root);
  CollectText();
}

std::string DocumentOrder::Text(std::span<const std::size_t> matches) const {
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

void DocumentOrder::Walk(myhtml_tree_node_t* root) {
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
void DocumentOrder::CollectText() {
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

Result<Document> Document::Load(std::string_view html) {
  auto engine = Engine::ForThisThread();
  if (!engine.ok()) {
    return engine.error();
  }
  std::unique_ptr<myhtml_tree_t, TreeDeleter> tree(myhtml_tree_create());
  if (tree == nullptr) {
    return Error("myhtml_tree_create failed");
  }
  if (mystatus_t st = myhtml_tree_init(tree.get(), (*engine)->html()); st != 0) {
    // A tree whose init failed cannot be destroyed safely; leak it rather than crash.
    (void)tree.release();
    return ModestError("myhtml_tree_init", st);
  }
  const char* data = html.empty() ? "" : html.data();
  if (mystatus_t st = myhtml_parse(tree.get(), MyENCODING_UTF_8, data, html.size()); st != 0) {
    return ModestError("myhtml_parse", st);
  }
  myhtml_tree_node_t* root = myhtml_tree_get_document(tree.get());
  return Document(std::move(tree), root);
}

Result<Selections> Select(const Document& doc, std::span<const SelectorRule> table) {
  auto engine = Engine::ForThisThread();
  if (!engine.ok()) {
    return engine.error();
  }
  auto lists = (*engine)->Lists(table);
  if (!lists.ok()) {
    return lists.error();
  }
  const DocumentOrder& order = doc.order();
  Matcher matcher(**engine, **lists, table, order);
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
  for (std::size_t s = 0; s < table.size(); ++s) {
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

}  // namespace scraper::html
