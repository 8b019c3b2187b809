#pragma once
// Text helpers shared by every layer, strict about UTF-8: a byte that does not begin a well-formed
// sequence (stray continuation bytes, truncated, overlong and surrogate forms, code points above
// U+10FFFF) reads as U+FFFD and is one byte long, never as a space or any other character.
// Letter case and hex digits are ASCII only.

#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code_point;
  std::size_t size;  // bytes read: 1 to 4; 0 only for empty input
};

// The code point at the start of `s`; {U+FFFD, 1} when the bytes there are not valid UTF-8.
Rune DecodeRune(std::string_view s);
// The code point that ends `s`; {U+FFFD, 1} when the bytes there are not valid UTF-8.
Rune DecodeLastRune(std::string_view s);
// `s` with every byte that does not begin a valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Code points of `s`, each byte that is not valid UTF-8 counting as one: what a cap in characters counts.
std::size_t CountRunes(std::string_view s);
// Appends `cp` as UTF-8 (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

// White space as Unicode defines it: ASCII's six, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t cp);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The value of a hex digit of either case, or -1.
int HexValue(char c);
// Appends the two hex digits of `byte`, upper or lower case.
void AppendHexByte(std::string& out, unsigned char byte, bool upper_case);

char ToLower(char c);
char ToUpper(char c);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view s, std::string_view prefix);
bool EndsWithFold(std::string_view s, std::string_view suffix);

}  // namespace platform::text
