#include "scraper/nesting.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text.hpp"

namespace scraper {
namespace {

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

bool NestsTooDeep(std::string_view html) {
  return detail::NestingDepth(html, kMaxNestingDepth) > kMaxNestingDepth;
}

namespace detail {

std::size_t NestingDepth(std::string_view html, std::size_t limit) {
  return DepthScan(html, limit).Run();
}

}  // namespace detail
}  // namespace scraper
