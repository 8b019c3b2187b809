/*
 * Compares the writer's output with exact expected text, first for the free functions that escape
 * strings and format doubles, then for documents built by chained calls or copied from parsed
 * values. The last test writes a very deep document on a small stack to show that the walk does
 * not recurse.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/small_stack.hpp"

namespace platform::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriter, EscapesForSafeEmbedding) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xaf", "\"caf\xc3\xa9 \xf0\x9f\x8e\xaf\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JsonWriter, ReplacesInvalidUtf8ByteByByte) {
  // The literal is split so that b is not taken as a further hex digit of the escape.
  EXPECT_EQ(Str("a\xff" "b"), R"("a\ufffdb")");
  EXPECT_EQ(Str("\xc0\xaf"), R"("\ufffd\ufffd")");          // overlong
  EXPECT_EQ(Str("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")");  // surrogate
  EXPECT_EQ(Str("\xe2\x82"), R"("\ufffd\ufffd")");          // truncated
  // Would decode above U+10FFFF, the end of Unicode, so each of its four bytes is replaced.
  EXPECT_EQ(Str("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")");
}

TEST(JsonWriter, WritesNumbersInShortestForm) {
  struct Case {
    double in;
    std::string_view out;
  };
  // 1e20 and 1e21 lie on either side of the switch to exponent form, as do 0.000001 and 1.5e-7 at
  // the small end.
  const Case cases[] = {{5, "5"},       {0.25, "0.25"},   {-3, "-3"},       {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                        {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {0, "0"}, {12345678901234567890.0, "12345678901234567000"},
                        {0.1, "0.1"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::quiet_NaN()));
}

TEST(JsonWriter, BuildsCompactDocuments) {
  Writer w;
  w.BeginObject().Key("code").Int(200).Key("data").BeginArray().String("x").Null().Bool(true).EndArray();
  w.Key("empty").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.str(), R"({"code":200,"data":["x",null,true],"empty":{}})");
}

TEST(JsonWriter, WritesParsedValuesWithNumbersAsDoubles) {
  auto doc = nlohmann::json::parse(R"([{"z":1,"a":2.50,"m":[3e2,"<"]}])");
  Writer w;
  w.ValueAsDoubles(doc);
  // Keys come out sorted because nlohmann::json orders them, and 3e2 becomes 300.
  EXPECT_EQ(w.str(), R"([{"a":2.5,"m":[300,"\u003c"],"z":1}])");
}

TEST(JsonWriter, WritesDeepValuesWithoutRecursion) {
  // 20,000 levels: far more than a fiber's stack holds if each level took a frame.
  constexpr std::size_t kPairs = 10000;  // [{"k": ... }]
  nlohmann::json doc;
  nlohmann::json* inner = &doc;
  std::string want;
  for (std::size_t i = 0; i < kPairs; ++i) {
    *inner = nlohmann::json::array();
    inner->push_back(nlohmann::json::object());
    // Indexing creates a null member, which the next round turns into an array; each round thus
    // adds two levels.
    inner = &inner->back()["k"];
    want += R"([{"k":)";
  }
  *inner = 1;
  want += "1";
  for (std::size_t i = 0; i < kPairs; ++i) want += "}]";
  // Only the writing runs on the small stack; the document is built and destroyed outside it.
  testsupport::RunOnSmallStack([&] {
    Writer w;
    w.ValueAsDoubles(doc);
    EXPECT_EQ(w.str(), want);
  });
}

}  // namespace
}  // namespace platform::json
