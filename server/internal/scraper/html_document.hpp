#pragma once
// A page as Modest's HTML5 tree builder reads it, its nodes in document order, and CSS selectors run
// over it. Knows nothing of what a page means: the caller names the selectors and reads the matches.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <myhtml/myhtml.h>

#include "platform/error.hpp"

namespace scraper::html {

// Most selectors one table may hold: a node's candidates are a bit set.
inline constexpr std::size_t kMaxSelectors = 32;

// One selector of a table. Its leftmost compound needs a class, its key: a node without that class
// token cannot start a match, so Modest is asked only about nodes that carry one.
struct SelectorRule {
  std::string_view text;
  std::string_view key_class;
  // For a selector that walks every descendant of where it starts: the index of the selector of its
  // leftmost compound alone. It then starts at the outermost nodes that one matches only, since from
  // inside a subtree where it started already it can find only what it found there, and starting
  // again at each nested one would cost the square of their nesting. A selector named here runs only
  // as that scope.
  std::optional<std::size_t> outermost_scope;
};

// Every node of the document in document order. A subtree is one contiguous run of this order, so
// "descendant of" becomes an index range, a selection a sorted list of indices and a subtree's text
// one substring of the page's text. This walk and Modest's combinator walks are iterative: deeply
// nested pages cannot exhaust the stack.
class DocumentOrder {
 public:
  std::vector<myhtml_tree_node_t*> nodes;
  std::vector<std::size_t> last;  // index of the last node in each node's subtree

  // The nodes beneath `root` (none for a null root).
  explicit DocumentOrder(myhtml_tree_node_t* root);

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
  std::string Text(std::span<const std::size_t> matches) const;

  // Every text node of the subtree of node `at`, joined: one stretch of the page's text.
  std::string_view SubtreeText(std::size_t at) const {
    return std::string_view(all_text_).substr(text_begin_[at], text_begin_[last[at] + 1] - text_begin_[at]);
  }

 private:
  void Walk(myhtml_tree_node_t* root);
  void CollectText();

  std::string all_text_;
  std::vector<std::size_t> text_begin_;  // one per node, and the end
};

struct TreeDeleter {
  void operator()(myhtml_tree_t* tree) const { myhtml_tree_destroy(tree); }
};

// A loaded page: its tree, and the tree's nodes in document order.
class Document {
 public:
  // Loads `html`, which must be valid UTF-8, with the calling thread's engine. Safe to call from
  // several threads at once.
  static platform::Result<Document> Load(std::string_view html);

  const DocumentOrder& order() const { return order_; }

 private:
  Document(std::unique_ptr<myhtml_tree_t, TreeDeleter> tree, myhtml_tree_node_t* root)
      : tree_(std::move(tree)), order_(root) {}

  std::unique_ptr<myhtml_tree_t, TreeDeleter> tree_;
  DocumentOrder order_;
};

// Every match of each selector of a table, as sorted document-order indices, at the selector's index.
struct Selections {
  std::array<std::vector<std::size_t>, kMaxSelectors> matches;
};

// Every match of every selector of `table` in `doc`. Starting at each node whose classes allow it
// lets a selector's ancestors lie anywhere in the document, as CSS means them. The calling thread
// compiles each table once, on first use: `table` must be one that lives as long as the program.
platform::Result<Selections> Select(const Document& doc, std::span<const SelectorRule> table);

// The value of `node`'s attribute `key`, empty when it has none; nullopt without the attribute.
std::optional<std::string_view> Attribute(myhtml_tree_node_t* node, std::string_view key);

// Whether `node`'s class attribute holds the token `name`.
bool HasClass(myhtml_tree_node_t* node, std::string_view name);

}  // namespace scraper::html
