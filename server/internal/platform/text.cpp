/*
 * Decodes UTF-8 one code point at a time and builds the other text helpers on that. DecodeRune
 * checks and reads the sequence at the front, and DecodeLastRune walks back to a likely start and
 * lets DecodeRune judge it. Repairing, counting and trimming are loops that drop the size just
 * decoded until the view is empty or a character stops them. The case and hex helpers work on
 * single bytes and leave those outside ASCII alone.
 */
#include "platform/text.hpp"

#include <algorithm>

namespace platform::text {
namespace {

// Tests the top two bits for 10, which holds for 0x80 to 0xBF.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the range
  // checks.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // A continuation byte at `i` within [lo, hi]; the narrower ranges after E0, ED, F0 and F4 rule
  // out overlong forms, surrogates and code points above U+10FFFF.
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  // C2 A0 gives 2 << 6 | 0x20 = U+00A0.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {(c & 0x1Fu) << 6 | (b(1) & 0x3Fu), 2};
  }
  // The lead byte carries 4 bits and each continuation 6: E2 80 A8 gives 0x2000 | 0 | 0x28 =
  // U+2028.
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2)) {
    return {(c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu), 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
    return {(c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu), 4};
  }
  // Size 1 and not 0 keeps callers' loops moving, and the bytes after the bad one are then judged
  // afresh.
  return {kReplacement, 1};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  // The last sequence starts at most three continuation bytes before the end.
  std::size_t start = s.size() - 1;
  // The lowest index the walk may reach: 2 for a string of 6 bytes, so at most four bytes, the
  // longest sequence, are looked at.
  const std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The sequence must end exactly at the end of `s`. In E3 80 80 80 the walk reaches E3, whose
  // sequence takes 3 of the 4 bytes, so the last byte is a stray and is reported alone.
  if (start + r.size != s.size()) return {kReplacement, 1};
  return r;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Exact for valid input; each invalid byte becomes three, so the string may still grow.
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A U+FFFD properly encoded in the input has size 3 and is copied below; size 1 is what marks
    // an invalid byte.
    if (r.code_point == kReplacement && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t cp) {
  // The first test lets everything below the surrogates through; from there on, only U+E000 to
  // U+10FFFF is kept.
  if (cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The shift binds tighter than the "or": U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9 in hex.
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is no space, so trimming stops there and keeps it.
    // The result is a view into the caller's characters and lives no longer than they do.
    if (!IsSpace(r.code_point)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.code_point)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string& out, unsigned char byte, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up pass unchanged, so multi-byte sequences stay intact.
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  // The size check must come first: for a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace platform::text
