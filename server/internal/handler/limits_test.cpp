/*
 * Checks the text rules for request bodies and query parameters, including the exact messages,
 * which clients see. Body cases run from a table; query cases are single calls. Characters of more
 * than one byte are used to tell a cap in characters from one in bytes.
 */
#include "handler/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace handler::limits {
namespace {

TEST(Limits, BodyTextsAreRefusedForANulOrPastTheirCap) {
  // TextField views its value: the texts outlive the cases.
  const std::string nul = std::string("a") + '\0' + "b";
  // Built by length, because a plain literal converted to a view would end at its first NUL and be
  // empty.
  const std::string lone_nul(1, '\0');
  const std::string long_label(10000, 'x');
  struct Case {
    const char* name;
    std::vector<TextField> fields;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"at the cap in characters, over it in bytes", {{"description", "\xC3\xA9\xC3\xA9", 2}}, std::nullopt},
      {"one character over",
       {{"description", "\xC3\xA9\xC3\xA9\xC3\xA9", 2}},
       "description must be at most 2 characters"},
      {"a NUL", {{"label", nul}}, "label must not contain NUL characters"},
      {"a NUL at the start of a capped field",
       {{"tagline", lone_nul, 10}},
       "tagline must not contain NUL characters"},
      {"no cap of ours", {{"label", long_label}}, std::nullopt},
      {"the first refused field is named",
       {{"a", "ok", 5}, {"b", "toolong", 3}, {"c", nul}},
       "b must be at most 3 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    // An initializer list cannot be made from a vector, so the fields go in one at a time. Keeping
    // the first refusal gives the result CheckBody would give for the whole list.
    for (const TextField& f : c.fields) {
      if (!got) got = CheckBody({f});
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Limits, QueryParametersMustAlsoBeValidUtf8) {
  EXPECT_EQ(CheckQuery({"keyword", "caf\xC3\xA9", 256}), std::nullopt);
  // The last byte opens a two-byte character that never gets its second byte.
  EXPECT_EQ(CheckQuery({"keyword", "caf\xC3", 256}), "keyword must be valid UTF-8");
  EXPECT_EQ(CheckQuery({"keyword", "\xED\xA0\x80", 256}), "keyword must be valid UTF-8");  // a surrogate
  EXPECT_EQ(CheckQuery({"keyword", "\xEF\xBF\xBD", 256}), std::nullopt);  // U+FFFD as sent is fine
  // The temporary string lives until the end of the full expression, so the view in TextField is
  // still valid during the call.
  EXPECT_EQ(CheckQuery({"handle", std::string("a") + '\0', 255}), "handle must not contain NUL characters");
  EXPECT_EQ(CheckQuery({"keyword", std::string(257, 'k'), 256}), "keyword must be at most 256 characters");
}

}  // namespace
}  // namespace handler::limits
