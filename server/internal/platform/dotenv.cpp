/*
 * Reads NAME=value text into a map in one forward pass and, for a file, copies the result into the
 * process environment. Each assignment ends in a quoted or an unquoted value; unless
 * single-quoted, it goes through expansion, which looks first at the variables already read, so
 * the order of lines matters. An expansion has no status to return: running past the size bound
 * sets a flag that the assignment checks before it stores the value. Loading parses the whole text
 * before it sets anything, so an error leaves the environment as it was.
 */
#include "platform/dotenv.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr std::size_t kMaxValueBytes = 1 << 20;

// Serves both the names being assigned and the names after a `$`, so the two agree on where a name
// ends: digits and dots count, but not as the first character.
bool IsKeyChar(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '.'));
}

// The carriage return counts as blank so that lines ending in CRLF lose it: it is trimmed from
// unquoted values and skipped after a closing quote.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

class Parser {
 public:
  Parser(std::string_view text, std::string_view source, std::vector<std::string>* warnings)
      : s_(text), source_(source), warnings_(warnings) {
    if (s_.substr(0, kByteOrderMark.size()) == kByteOrderMark) pos_ = kByteOrderMark.size();  // editors on Windows
  }

  Result<std::map<std::string, std::string>> Run() {
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '\n' || s_[pos_] == '#') {
        SkipLine();
        continue;
      }
      // Kept from before the value is read, since a quoted value may move the position several
      // lines on.
      line_ = LineAt(pos_);
      if (auto st = Assignment(); !st.ok()) return st.error();
    }
    return vars_;
  }

 private:
  Status Assignment() {
    if (s_.substr(pos_, 7) == "export ") {
      pos_ += 7;
      SkipBlanks();
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && IsKeyChar(s_[pos_], pos_ == start)) ++pos_;
    if (pos_ == start) return Fail("expected a variable name");
    std::string key(s_.substr(start, pos_ - start));
    SkipBlanks();
    if (pos_ >= s_.size() || (s_[pos_] != '=' && s_[pos_] != ':')) return Fail("expected '=' after " + key);
    ++pos_;
    // Stops at a newline, so "EMPTY=" gives an empty value instead of taking the next line.
    SkipBlanks();
    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      if (auto st = Quoted(value); !st.ok()) return st;
    } else {
      value = Unquoted();
    }
    // The value's line has been consumed by now, so the line is passed explicitly; the current
    // position would name a later one.
    if (overlong_) return Fail(fmt::format("the value of {} expands past {} bytes", key, kMaxValueBytes), line_);
    // Stored only after expansion, so a value that names itself sees its previous value; a
    // repeated name keeps the last one.
    vars_[key] = value;
    return {};
  }

  // Starts on the opening quote and leaves the position after the line that holds the closing one.
  // Newlines in between belong to the value.
  Status Quoted(std::string& value) {
    char quote = s_[pos_++];
    std::string raw;
    while (pos_ < s_.size() && s_[pos_] != quote) {
      // Single quotes have no escapes, and a backslash that ends the text is taken as it is.
      if (quote == '"' && s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': raw.push_back('\n'); break;
          case 'r': raw.push_back('\r'); break;
          case 't': raw.push_back('\t'); break;
          case '"': raw.push_back('"'); break;
          case '\\': raw.push_back('\\'); break;
          case '$': raw += "\\$"; break;  // kept literal through expansion below
          // An unknown escape keeps its backslash: \d stays \d.
          default: raw.push_back('\\'); raw.push_back(e);
        }
        pos_ += 2;
        continue;
      }
      raw.push_back(s_[pos_++]);
    }
    if (pos_ >= s_.size()) return Fail("unterminated quoted value", line_);
    ++pos_;
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '#') return Fail("unexpected text after quoted value");
    SkipLine();
    if (quote == '\'') {
      value = raw;
      return {};
    }
    // Expand, then turn the protected "\$" back into "$".
    std::string expanded;
    std::size_t from = 0;
    // Expands the stretches between protected dollars one by one, so a protected one never starts
    // a name. With C=1, a\$B$C gives "a", then "$", then "B$C" expanded to "B1": a$B1.
    for (std::size_t at; (at = raw.find("\\$", from)) != std::string::npos; from = at + 2) {
      expanded += Expand(std::string_view(raw).substr(from, at - from));
      expanded.push_back('$');
    }
    expanded += Expand(std::string_view(raw).substr(from));
    value = expanded;
    return {};
  }

  std::string Unquoted() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      // Only a '#' after a blank starts a comment, so a#b stays whole, as does a '#' that opens
      // the value.
      if (s_[pos_] == '#' && pos_ > start && IsBlank(s_[pos_ - 1])) break;  // trailing comment
      ++pos_;
    }
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
    SkipLine();
    return Expand(v);
  }

  // ${NAME} and $NAME, from the variables read so far, else from the environment. One that names
  // nothing is most often a "$" meant literally (a password) or a forgotten variable: it is warned of.
  std::string Expand(std::string_view value) {
    // Inserted text goes straight to the output and is not scanned again, so a `$` inside a
    // variable's value stays literal.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '$' || i + 1 >= value.size()) {
        out.push_back(value[i]);
        continue;
      }
      std::size_t start = i + 1;
      bool braced = value[start] == '{';
      if (braced) ++start;
      std::size_t end = start;
      while (end < value.size() && IsKeyChar(value[end], end == start)) ++end;
      // No name, or a brace left open: only the `$` is copied here and the scan goes on with the
      // next character, so "${ or $-" comes out unchanged.
      if (end == start || (braced && (end >= value.size() || value[end] != '}'))) {
        out.push_back(value[i]);
        continue;
      }
      std::string name(value.substr(start, end - start));
      std::string_view written = value.substr(i, (braced ? end + 1 : end) - i);
      // A variable from the file is used even when empty; the environment is asked only for names
      // the file has not set so far.
      if (auto it = vars_.find(name); it != vars_.end()) {
        if (it->second.empty()) Warn(fmt::format("{} expands to nothing: {} is empty", written, name));
        if (!Append(out, it->second)) return out;
      } else if (const char* env = std::getenv(name.c_str()); env != nullptr && *env != '\0') {
        if (!Append(out, env)) return out;
      } else {
        Warn(fmt::format("{} expands to nothing: {} is {}", written, name, env == nullptr ? "not set" : "empty"));
      }
      // Leaves i on the last character of the reference, as the loop steps past it. In x${A}y the
      // name ends at 4, the brace, and the scan resumes at 5, the y.
      i = braced ? end : end - 1;
    }
    return out;
  }

  // A variable that names itself twice doubles at every line: a value is refused past the bound, which
  // no setting comes near, instead of growing without end.
  bool Append(std::string& out, std::string_view text) {
    if (out.size() + text.size() > kMaxValueBytes) {
      overlong_ = true;
      return false;
    }
    out += text;
    return true;
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  void SkipLine() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    if (pos_ < s_.size()) ++pos_;
  }
  // Positions only grow: the count goes on from the last one asked for.
  std::size_t LineAt(std::size_t at) {
    // Counting resumes where the last call stopped, so all calls together walk the text once at
    // most.
    for (; counted_to_ < at && counted_to_ < s_.size(); ++counted_to_) counted_lines_ += s_[counted_to_] == '\n';
    return counted_lines_;
  }
  Status Fail(const std::string& what) { return Fail(what, LineAt(pos_)); }
  Status Fail(const std::string& what, std::size_t line) {
    return Error(fmt::format("{}:{}: {}", source_, line, what));
  }
  void Warn(const std::string& what) {
    if (warnings_ != nullptr) warnings_->push_back(fmt::format("{}:{}: {}", source_, line_, what));
  }

  // Views, not copies: the text and the source name must outlive the parser.
  std::string_view s_;
  std::string_view source_;
  std::vector<std::string>* warnings_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;  // where the current assignment starts
  std::size_t counted_to_ = 0;
  std::size_t counted_lines_ = 1;
  std::map<std::string, std::string> vars_;
  bool overlong_ = false;  // an expansion passed kMaxValueBytes
};

}  // namespace

Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text, std::string_view source,
                                                       std::vector<std::string>* warnings) {
  return Parser(text, source, warnings).Run();
}

Status LoadDotenv(const std::string& path, std::vector<std::string>* warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, before a later call can change errno.
    int error = errno;
    if (error == ENOENT) return Error(fmt::format("open {}: no such file or directory", path), kDotenvMissing);
    return Error(fmt::format("{}: {}", path, std::strerror(error)));  // there, but not readable: worth telling
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Collected apart from the caller's list, which stays untouched when parsing fails.
  std::vector<std::string> found;
  auto vars = ParseDotenv(buffer.str(), path, &found);
  if (!vars.ok()) return vars.error();
  for (const auto& [name, value] : vars.value()) {
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  if (warnings != nullptr) warnings->insert(warnings->end(), found.begin(), found.end());
  return {};
}

}  // namespace platform
