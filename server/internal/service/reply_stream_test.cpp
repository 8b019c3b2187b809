/*
 * Runs a table of answers through ReplyStream whole, cut in two at each offset and byte by byte,
 * and expects the same candidates each time. Candidates are compared as dumped text, in which
 * nlohmann sorts the keys, so the expected strings have theirs in ascending order. Further tests
 * pin the moment of the handover and check the verdict against ParseReplies, so the streamed and
 * the whole reading cannot drift apart on these cases.
 */
#include "service/reply_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/reply_prompt.hpp"

namespace service {
namespace {

struct Read {
  std::vector<std::string> candidates;  // each as dumped
  bool list = false;
};

// Feeds `text` in pieces cut at `cuts` (ascending offsets).
Read ReadAll(std::string_view text, const std::vector<std::size_t>& cuts = {}) {
  Read out;
  ReplyStream stream([&](const nlohmann::json& c) { out.candidates.push_back(c.dump()); });
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    stream.Feed(text.substr(at, cut - at));
    at = cut;
  }
  // The rest after the last cut, or the whole text when there are no cuts; it may be empty.
  stream.Feed(text.substr(at));
  out.list = stream.Finish();
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> candidates;
  // Can be false while `candidates` is not empty: objects go out before the text is known not to
  // be a list.
  bool list;
};

const std::string kA = R"({"content":"a","strategy":"S"})";
const std::string kB = R"({"content":"b","strategy":"T"})";

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain", "[" + kA + "," + kB + "]", {kA, kB}, true},
      {"fenced", "```json\n[\n  " + kA + ",\n  " + kB + "\n]\n```", {kA, kB}, true},
      {"bare fence and spaces", "\n  ```\n[" + kA + "]```  \n", {kA}, true},
      {"unicode spaces around", "\u3000[" + kA + "]\u2029", {kA}, true},
      {"braces and brackets in strings", R"([{"strategy":"{[}]","content":"x } ] {"}])",
       {R"({"content":"x } ] {","strategy":"{[}]"})"}, true},
      {"escaped quotes and backslashes", R"([{"strategy":"q","content":"say \"}\" \\"}])",
       {R"({"content":"say \"}\" \\","strategy":"q"})"}, true},
      {"nested values", R"([{"strategy":"n","content":"c","meta":{"tags":["a",{"b":1}]}}])",
       {R"({"content":"c","meta":{"tags":["a",{"b":1}]},"strategy":"n"})"}, true},
      {"nulls are no candidates", "[null, " + kA + ",null]", {kA}, true},
      {"empty list", "[ ]", {}, true},
      {"not a list", "Here are three replies: " + kA, {}, false},
      {"prose before the list", "Sure! [" + kA + "]", {}, false},
      {"upper-case fence", "```JSON\n[" + kA + "]\n```", {}, false},
      {"text after the list", "[" + kA + "] hope this helps", {kA}, false},
      {"two fences after", "[" + kA + "]``` ```", {kA}, false},
      {"truncated in an object", "[" + kA + R"(,{"strategy":"T","cont)", {kA}, false},
      {"truncated before the end", "```json\n[" + kA + "," + kB, {kA, kB}, false},
      {"trailing comma", "[" + kA + ",]", {kA}, false},
      {"a number element", "[" + kA + ",3]", {kA}, false},
      {"a broken object", R"([{"strategy" "x"}])", {}, false},
      {"mismatched bracket", R"([{"strategy":"x"]])", {}, false},
      {"empty text", "", {}, false},
  };
  return cases;
}

TEST(ReplyStream, ReadsEachCaseWhole) {
  for (const auto& c : Cases()) {
    Read got = ReadAll(c.text);
    EXPECT_EQ(got.candidates, c.candidates) << c.name;
    EXPECT_EQ(got.list, c.list) << c.name;
  }
}

// The model's pieces split the text anywhere: inside an escape, a fence, a multi-byte character.
TEST(ReplyStream, ReadsTheSameForEverySplit) {
  for (const auto& c : Cases()) {
    // Offsets 0 and size are included, so an empty first or last piece is covered too.
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      Read got = ReadAll(c.text, {i});
      EXPECT_EQ(got.candidates, c.candidates) << c.name << " cut at " << i;
      EXPECT_EQ(got.list, c.list) << c.name << " cut at " << i;
    }
    // Cuts at 1 to size - 1 make pieces of one byte each; an empty text gets no cuts.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.text.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(ReadAll(c.text, every_byte).candidates, c.candidates) << c.name << " byte by byte";
  }
}

// A candidate goes out with its closing brace, before anything after it has arrived.
TEST(ReplyStream, HandsOverEachCandidateAtItsClosingBrace) {
  std::string text = "```json\n[" + kA + ",\n" + kB + "]\n```";
  std::vector<std::string> got;
  ReplyStream stream([&](const nlohmann::json& c) { got.push_back(c.dump()); });
  // The first closing brace in the text is the end of kA, which has no nested object; first_end is
  // the offset just past it.
  std::size_t first_end = text.find('}') + 1;
  stream.Feed(text.substr(0, first_end - 1));
  EXPECT_TRUE(got.empty());
  // This piece is the closing brace alone, so the handover can be due to nothing else.
  stream.Feed(text.substr(first_end - 1, 1));
  EXPECT_EQ(got, std::vector<std::string>{kA});
  stream.Feed(text.substr(first_end));
  EXPECT_EQ(got, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(stream.candidates(), 2u);
  EXPECT_TRUE(stream.Finish());
}

// The verdict agrees with how the whole answer is read: a list exactly when the whole answer is not
// the fallback reply, and then the candidates are that list's objects.
TEST(ReplyStream, AgreesWithTheWholeAnswer) {
  for (const auto& c : Cases()) {
    // Has to equal the encoding of ParseReplies byte for byte. dump leaves "<", ">" and "&" as
    // they are while ParseReplies escapes them, so a case that is not a list must not contain
    // them, or it would be taken for one here.
    std::string fallback = R"([{"content":)" + nlohmann::json(c.text).dump() + R"(,"strategy":"Fallback"}])";
    auto whole = ParseReplies(c.text);
    ASSERT_TRUE(whole.has_value()) << c.name;
    EXPECT_EQ(*whole != fallback, c.list) << c.name << ": " << *whole;
    if (!c.list) continue;
    auto list = nlohmann::json::parse(*whole);
    std::vector<std::string> objects;
    for (const auto& e : list) {
      // Nulls belong to the list but are not handed over as candidates.
      if (e.is_object()) objects.push_back(e.dump());
    }
    EXPECT_EQ(objects, c.candidates) << c.name;
  }
}

}  // namespace
}  // namespace service
