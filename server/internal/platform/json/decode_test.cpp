/*
 * Checks request decoding, and the JSON parser under it, against tables of texts and expected
 * results. The ObjectDecoder tables send a body through DecodeInto, which parses it and reads six
 * typed fields into one record, so a mistake shows up in the returned status or in a comparison of
 * whole records. The ParseDocument tests skip that field layer and look at the parsed document,
 * its dump or the error text. Depth limits and lone surrogates are tested at both levels.
 */
#include "platform/json/decode.hpp"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

// The first four defaults differ from zero values, so a decoder that cleared a field on a null or
// missing key would fail the comparison.
struct Fields {
  std::string text = "keep";
  std::int64_t number = 7;
  double real = 1.5;
  bool flag = true;
  platform::Uuid id;
  platform::Time when;

  bool operator==(const Fields&) const = default;
};

// A parse error returns before any field is read. After that one status covers the whole chain,
// because a failed read turns the later ones into no-ops; reads made before the failure may
// already have changed `f`.
Status DecodeInto(std::string_view body, Fields& f) {
  auto d = ObjectDecoder::Parse(body);
  if (!d.ok()) return d.error();
  return d->String("text", f.text)
      .Int("number", f.number)
      .Double("real", f.real)
      .Bool("flag", f.flag)
      .Uuid("id", f.id)
      .Time("when", f.when)
      .status();
}

TEST(ObjectDecoder, DecodesLikeClientsExpect) {
  const auto id = platform::Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  // One case spells this moment 21:09:00.5+02:00. Taking off the two hours gives 19:09:00.5 UTC,
  // so the offset must be applied for the two to compare equal.
  const auto when = platform::Time::ParseRfc3339("2024-03-05T19:09:00.5Z").value();
  struct Case {
    std::string body;
    // An empty function means the body must leave the whole record at its defaults.
    std::function<void(Fields&)> expect;  // changes from the defaults
  };
  std::vector<Case> cases = {
      {"{}", [](Fields&) {}},
      {"null", [](Fields&) {}},
      {R"({"text":"a","number":-42,"real":2,"flag":false})",
       [](Fields& f) {
         f.text = "a";
         f.number = -42;
         f.real = 2;
         f.flag = false;
       }},
      {R"({"TEXT":"upper","Number":9223372036854775807})",
       [](Fields& f) {
         f.text = "upper";
         // The largest int64, 2^63 - 1. Reading it by way of a double would round it to 2^63, so
         // this case needs an exact integer path.
         f.number = 9223372036854775807;
       }},
      // Every key naming a field applies in order, so the last one wins.
      {R"({"text":"exact","Text":"later"})", [](Fields& f) { f.text = "later"; }},
      {R"({"Text":"first","text":"exact"})", [](Fields& f) { f.text = "exact"; }},
      {R"({"text":"a","Text":"b","text":"c"})", [](Fields& f) { f.text = "c"; }},  // repeats stay in order
      {R"({"text":null,"number":null,"id":null,"when":null})", [](Fields&) {}},
      {R"({"unknown":[1,{"x":2}],"flag":false})", [](Fields& f) { f.flag = false; }},
      {R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", [&](Fields& f) { f.id = id; }},
      {R"({"id":"6BA7B8109DAD11D180B400C04FD430C8"})", [&](Fields& f) { f.id = id; }},
      {R"({"id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"})", [&](Fields& f) { f.id = id; }},
      {R"({"id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", [&](Fields& f) { f.id = id; }},
      {R"({"when":"2024-03-05T21:09:00.5+02:00"})", [&](Fields& f) { f.when = when; }},
      {"{\"text\":\"bad\xff byte\"}", [](Fields& f) { f.text = "bad\xEF\xBF\xBD byte"; }},
      {R"(  {"text":"first"} {"text":"second"} trailing garbage)", [](Fields& f) { f.text = "first"; }},
      {R"({"real":1e-7,"number":-0})",
       [](Fields& f) {
         f.real = 1e-7;
         f.number = 0;
       }},
  };
  for (const Case& c : cases) {
    Fields got;
    Fields want;
    c.expect(want);
    Status st = DecodeInto(c.body, got);
    // The message is streamed only when the assertion fails, so error() is not called on a
    // successful status.
    ASSERT_TRUE(st.ok()) << c.body << ": " << st.error().message();
    EXPECT_EQ(got, want) << c.body;
  }
}

TEST(ObjectDecoder, RejectsWrongShapes) {
  // Integers are judged by spelling as well as value: 1.0 and 1e2 are whole numbers but still
  // refused. The two long integers lie one above the int64 maximum and one below the minimum, and
  // 1e400 is beyond a double. In the last body the first "text" is valid, so the error must come
  // from checking the repeated key too.
  for (std::string_view body : {
           "", "   ", "{", "[]", "\"text\"", "42", "true", "{\"text\":}", "nul",
           R"({"text":5})", R"({"text":["a"]})", R"({"text":{"a":1}})", R"({"text":true})",
           R"({"number":1.5})", R"({"number":1.0})", R"({"number":1e2})", R"({"number":"1"})",
           R"({"number":9223372036854775808})", R"({"number":-9223372036854775809})",
           R"({"real":"1.5"})", R"({"real":1e400})", R"({"flag":1})", R"({"flag":"true"})",
           R"({"id":"not-a-uuid"})", R"({"id":42})", R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c"})",
           R"({"when":"2024-03-05"})", R"({"when":1709665740})", R"({"when":"2024-03-05 19:09:00Z"})",
           R"({"text":"a","text":5})",
       }) {
    Fields f;
    EXPECT_FALSE(DecodeInto(body, f).ok()) << body;
  }
}

// Nested(2) is "[[]]": the argument is the nesting depth itself, the empty innermost container
// included.
std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseDocument, RefusesNestingBeyondTenThousandLevels) {
  std::string objects;
  // Each round opens one object with five characters, giving 10001 levels; the scalar 1 in the
  // middle adds none.
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10001, '}');
  struct Case {
    std::string text;
    bool ok;
  };
  // The pair of Nested(9999) arrays sits inside one more array, so it is 10000 deep although it
  // holds 19999 containers. The substr call drops the five opening characters of the outermost
  // object and its closing brace, six in all, which leaves exactly 10000 levels.
  const Case cases[] = {
      {Nested(10000), true},
      {Nested(10001), false},
      {"[" + Nested(9999) + "," + Nested(9999) + "]", true},  // depth, not count
      {objects, false},
      {objects.substr(5, objects.size() - 6), true},  // one level less
      {std::string(1 << 20, '['), false},             // refused long before the end
  };
  for (const Case& c : cases) {
    for (bool first_value_only : {false, true}) {
      nlohmann::json doc;
      Status st = ParseDocument(c.text, doc, {.first_value_only = first_value_only});
      EXPECT_EQ(st.ok(), c.ok) << c.text.substr(0, 20) << "... of " << c.text.size();
      if (!c.ok) {
        // The text matters for the run of 2^20 brackets: it is also unterminated, so a syntax
        // error here would mean the parser had read on to the end instead of stopping at the
        // limit.
        EXPECT_EQ(st.error().message(), "exceeded max depth");
      }
    }
  }
}

TEST(ParseDocument, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;       // a JSON text
    std::string rewritten;  // after ReplaceLoneSurrogateEscapes
    std::string decoded;    // the string it holds
  };
  const Case cases[] = {
      {R"("\ud83d")", R"("\ufffd")", kFffd},                                 // a high one at the end
      {R"("a\uDE00b")", R"("a\ufffdb")", "a" + kFffd + "b"},                 // a low one alone
      {R"("\ud83d\ud83d")", R"("\ufffd\ufffd")", kFffd + kFffd},             // high then high
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", R"("\ufffd\n")", kFffd + "\n"},                      // high then another escape
      {R"("\ud83d\u0041")", R"("\ufffd\u0041")", kFffd + "A"},               // high then a non-surrogate
      {R"("\ud83dx")", R"("\ufffdx")", kFffd + "x"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},        // a valid pair stays
      {R"("\\ud83d")", R"("\\ud83d")", R"(\ud83d)"},                         // an escaped backslash
      {R"("\\\ud83d")", R"("\\\ufffd")", "\\" + kFffd},
      {R"("\u00e9 no surrogate")", R"("\u00e9 no surrogate")", "\xC3\xA9 no surrogate"},
  };
  for (const Case& c : cases) {
    // The rewrite is checked alone first, then through ParseDocument, which gets the original text
    // and has to do the replacement itself.
    EXPECT_EQ(ReplaceLoneSurrogateEscapes(c.text), c.rewritten) << c.text;
    nlohmann::json doc;
    Status st = ParseDocument(c.text, doc);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().message();
    EXPECT_EQ(doc.get<std::string>(), c.decoded) << c.text;
  }
  // Outside these escapes nothing changes, malformed ones included.
  for (std::string text : {R"("\u12")", R"("\uZZZZ")", R"(\)", R"("\ud8)", "plain"}) {
    EXPECT_EQ(ReplaceLoneSurrogateEscapes(text), text);
  }
  nlohmann::json doc;
  // Three hex digits do not form a surrogate escape, so the text stays malformed and is refused,
  // not repaired.
  EXPECT_FALSE(ParseDocument(R"("\ud83")", doc).ok());
}

TEST(ObjectDecoder, ReadsLoneSurrogatesInRequestBodiesAsReplacementCharacters) {
  Fields f;
  ASSERT_TRUE(DecodeInto(R"({"text":"hi \ud83d"})", f).ok());
  EXPECT_EQ(f.text, "hi \xEF\xBF\xBD");
}

TEST(ParseDocument, KeepsOnlyTheTopObjectsMembersWhenAsked) {
  nlohmann::ordered_json doc;
  ASSERT_TRUE(ParseDocument(R"({"b":[1,[2]],"a":{"c":{}},"s":"x","s":"y"} tail)", doc,
                            {.first_value_only = true, .top_members_only = true})
                  .ok());
  // The containers keep their kind but lose their contents, and both "s" members survive because
  // an ordered_json keeps repeated keys.
  EXPECT_EQ(doc.dump(), R"({"b":[],"a":{},"s":"x","s":"y"})");
  ASSERT_TRUE(ParseDocument(R"([1,[2],{"a":3}])", doc, {.top_members_only = true}).ok());
  // With an array on top there are no top object's members to keep, so even the scalar 1 is
  // dropped.
  EXPECT_EQ(doc.dump(), "[]");
  nlohmann::json full;
  ASSERT_TRUE(ParseDocument(R"({"b":[1,[2]],"a":{"c":{}}})", full).ok());
  // Without the option nested values stay. "a" now comes before "b" because nlohmann::json sorts
  // its keys.
  EXPECT_EQ(full.dump(), R"({"a":{"c":{}},"b":[1,[2]]})");
  EXPECT_FALSE(ParseDocument(R"([1] tail)", full).ok());
  // `full` held the previous document, so a failed parse must reset the output to null and not
  // leave old data behind.
  EXPECT_TRUE(full.is_null());
}

TEST(ParseDocument, KeepsOnlyTheTopMembersNamedWhenAsked) {
  // top_keys is a span that refers to this array without copying it, so the array has to outlive
  // the ParseDocument call.
  static constexpr std::string_view kKept[] = {"choices", "usage"};
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;  // the document, or "" for a parse error
  };
  // The filter applies to the top object's keys alone: the "id" inside "choices" stays, and so
  // does the one in an object held by a top array. In the last case the outer object adds a level
  // to kMaxDepth arrays, which makes 10001.
  const Case cases[] = {
      {"others dropped, nested kept whole",
       R"({"id":"x","choices":[{"id":1,"delta":{"content":"a"}}],"model":{"n":[1]},"usage":null})",
       R"({"choices":[{"delta":{"content":"a"},"id":1}],"usage":null})"},
      {"none named", R"({"id":"x","created":1})", "{}"},
      {"a repeated key is read as without the filter", R"({"usage":1,"id":2,"usage":3})", R"({"usage":3})"},
      {"not an object", R"([{"id":1,"usage":2}])", R"([{"id":1,"usage":2}])"},
      {"a scalar", R"("usage")", R"("usage")"},
      {"a dropped member is still checked", R"({"id":[1,}],"usage":1})", ""},
      {"a dropped member is still bounded in depth",
       R"({"id":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + R"(,"usage":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc;
    Status st = ParseDocument(c.text, doc, {.first_value_only = true, .top_keys = kKept});
    if (c.want.empty()) {
      EXPECT_FALSE(st.ok());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(doc.dump(), c.want);
  }
}

TEST(ObjectDecoder, RefusesDeepBodiesAndKeepsMembersKinds) {
  Fields f;
  // The body's own object counts as a level: 1 + 10000 is refused here, while 1 + 9999 below is
  // just within the limit.
  EXPECT_FALSE(DecodeInto(R"({"unknown":)" + Nested(10000) + "}", f).ok());
  EXPECT_FALSE(DecodeInto(std::string(1 << 20, '['), f).ok());
  ASSERT_TRUE(DecodeInto(R"({"unknown":)" + Nested(9999) + R"(,"text":"deep"})", f).ok());
  EXPECT_EQ(f.text, "deep");
  // A member's contents are not kept, but its kind still decides the error.
  auto d = ObjectDecoder::Parse(R"({"text":[["a"]]})");
  // Parsing succeeds because the body is a valid object; the wrong shape is noticed only when
  // String asks for the field.
  ASSERT_TRUE(d.ok());
  std::string s;
  EXPECT_EQ(d->String("text", s).status().error().message(),
            "json: cannot unmarshal array into field text of type string");
}

TEST(ObjectDecoder, KeepsTheFirstError) {
  auto d = ObjectDecoder::Parse(R"({"number":"x","text":"a"})");
  ASSERT_TRUE(d.ok());
  std::int64_t n = 0;
  std::string s;
  Status st = d->Int("number", n).String("text", s).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field number of type int64");
  // "text" holds a valid string, so an empty `s` shows that String did not run after Int failed.
  EXPECT_EQ(s, "");  // nothing is read after the first failure
}

TEST(ObjectDecoder, KeyMatchingFoldsCase) {
  EXPECT_TRUE(KeyMatches("user_id", "user_id"));
  EXPECT_TRUE(KeyMatches("USER_ID", "user_id"));
  EXPECT_FALSE(KeyMatches("userid", "user_id"));
  EXPECT_FALSE(KeyMatches("user_id_", "user_id"));
  EXPECT_FALSE(KeyMatches("", "id"));
  // The Kelvin sign takes three bytes and matches a one-byte "k", so keys of different byte
  // lengths can be equal. The literal is split because "e" is a hex digit and would otherwise join
  // the \xAA escape.
  EXPECT_TRUE(KeyMatches("\xE2\x84\xAA" "ey", "key"));      // KELVIN SIGN
  EXPECT_TRUE(KeyMatches("\xC5\xBF" "tatus", "status"));     // LONG S
  // Folding covers case and not accents: U+00E9 is a different letter from "e".
  EXPECT_FALSE(KeyMatches("\xC3\xA9", "e"));
}

}  // namespace
}  // namespace platform::json
