/*
 * Checks the text helpers against literal byte strings, mostly at the edges of valid UTF-8.
 * Decoding comes first, forwards and from the end, since replacing, counting and trimming rest on
 * it. The later tests reuse the same kinds of bad input, such as overlong spaces and cut
 * sequences, to show that each bad byte is handled by itself and is never taken for a space.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// U+FFFD in UTF-8, the three bytes that stand in for each invalid one.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Text, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t size;
  };
  // The valid rows cover the lengths one to four, and the row with a trailing "x" shows that bytes
  // after the sequence are not counted.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x80\xA8x", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid: one byte of U+FFFD each.
      {"\x80", kReplacement, 1},            // stray continuation
      {"\xC0\xA0", kReplacement, 1},        // overlong space
      {"\xC1\xBF", kReplacement, 1},        // overlong
      {"\xE0\x80\xA0", kReplacement, 1},    // overlong space, three bytes
      {"\xF0\x80\x80\xA0", kReplacement, 1},// overlong space, four bytes
      {"\xED\xA0\x80", kReplacement, 1},    // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1},// above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1},
      {"\xE2\x80", kReplacement, 1},        // truncated
      {"\xE2\x80x", kReplacement, 1},
      {"\xFF", kReplacement, 1},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.bytes);
    // Prints the bytes escaped, so a failure on malformed input can still be read.
    EXPECT_EQ(r.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.bytes);
  }
  // Size 0 belongs to empty input alone, which is why loops test for empty before they decode.
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(Text, DecodesTheLastSequence) {
  EXPECT_EQ(DecodeLastRune("ab").code_point, U'b');
  EXPECT_EQ(DecodeLastRune("a\xE3\x80\x80").code_point, 0x3000u);
  EXPECT_EQ(DecodeLastRune("a\xE3\x80\x80").size, 3u);
  EXPECT_EQ(DecodeLastRune("\xE3\x80\x80\x80").code_point, kReplacement);  // one continuation too many
  EXPECT_EQ(DecodeLastRune("\xE3\x80\x80\x80").size, 1u);
  // The walk back reaches E0, but decoding there fails with size 1, which does not span the three
  // bytes, so only the last byte is reported.
  EXPECT_EQ(DecodeLastRune("\xE0\x80\xA0").code_point, kReplacement);
}

TEST(Text, ReplacesEveryInvalidByte) {
  EXPECT_EQ(ToValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // C0 cannot begin a sequence and A0 is then a stray continuation, so there are two replacements
  // and the "z" survives.
  EXPECT_EQ(ToValidUtf8("a\xC0\xA0z"), std::string("a") + std::string(kFffd) + std::string(kFffd) + "z");
  // Once ED is refused, A0 and 80 are each judged alone, which makes three replacements for one
  // encoded surrogate.
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), std::string(kFffd) + std::string(kFffd) + std::string(kFffd));
  std::string out;
  // One code point for each encoded length from one to four, then a surrogate, which must come out
  // as U+FFFD.
  for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}}) AppendRune(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(kFffd));
}

TEST(Text, CountsCodePointsAndEachInvalidByteAsOne) {
  EXPECT_EQ(CountRunes(""), 0u);
  EXPECT_EQ(CountRunes("abc"), 3u);
  // Nine bytes, of 2, 3 and 4, count as three.
  EXPECT_EQ(CountRunes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);  // é € 😀
  // Stray continuation bytes are no free characters: each counts.
  EXPECT_EQ(CountRunes(std::string(1000, '\x80')), 1000u);
  // A lead byte without its continuation counts as one, like any other invalid byte.
  EXPECT_EQ(CountRunes("a\xC3"), 2u);
}

TEST(Text, TrimsUnicodeSpaceButNeverInvalidBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\n x \r\v\f", "x"},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA9\xC2\x85", "x y"},
      {"\xE2\x80\x8Ax\xE2\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces are invalid, not spaces
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {" \x80 ", "\x80"},
      {"   ", ""},
      {"\xC2\xA0\t a b \n\xE2\x80\x83", "a b"},
      {" \xC2\xA0 ", ""},
      {" \xC2", "\xC2"},  // truncated sequence
  };
  // Views compare by content, so the expected text need not point into the input.
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, HexAndAsciiCase) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  // Negative where char is signed; it must fall outside the three digit ranges either way.
  EXPECT_EQ(HexValue('\xC3'), -1);
  std::string hex;
  AppendHexByte(hex, 0xAF, true);
  // The high digit is written even when it is zero, so a byte always takes two characters.
  AppendHexByte(hex, 0x0b, false);
  EXPECT_EQ(hex, "AF0b");
  EXPECT_EQ(ToLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");  // ASCII letters only
  EXPECT_EQ(ToUpper("get"), "GET");
  EXPECT_TRUE(EqualFold("X-Csrf-Token", "x-csrf-token"));
  // The second text is U+212A, the Kelvin sign, which full Unicode folding would match with "k";
  // here the sizes 1 and 3 already differ.
  EXPECT_FALSE(EqualFold("k", "\xE2\x84\xAA"));
  EXPECT_TRUE(StartsWithFold("HTTPS://a", "https://"));
  EXPECT_TRUE(EndsWithFold("a.Example.COM", ".example.com"));
  // The suffix is longer than the text, so this must be refused before any characters are
  // compared.
  EXPECT_FALSE(EndsWithFold("com", ".com"));
}

}  // namespace
}  // namespace platform::text
