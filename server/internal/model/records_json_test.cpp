/*
 * Pins the JSON form of the records byte for byte and checks what decoding accepts and refuses.
 * Encoding tests compare whole strings, so a change in key order, escaping, number format or time
 * format shows up as a failure. A templated check ties the keys of each record to its column
 * table, which catches a mismatch without a hand-written string. Decoding is covered by round
 * trips of the client records and by a table of small bodies, each marked as accepted or refused.
 */
#include "model/records_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/record_tables.hpp"

namespace model {
namespace {

// U and T unwrap the parse result without checking it, so they are meant for well-formed literals
// only.
Uuid U(std::string_view s) { return Uuid::Parse(s).value(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

TEST(RecordsJson, UserHasColumnKeysInOrderAndNoPasswordHash) {
  User u;
  u.id = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  u.email = "a<b>@example.com";
  // Set to a real value so that a leaked column would change the exact string compared below.
  u.password_hash = "secret-hash";
  u.subscription_tier = "Free";
  u.language_preference = "auto";
  // The trailing zero of the fraction is dropped on output: .120 becomes .12. The fields left
  // unset, identity_label and updated_at, are still written, as "" and the zero time.
  u.created_at = T("2024-03-05T19:09:00.120Z");
  EXPECT_EQ(ToJson(u).value(),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","email":"a\u003cb\u003e@example.com",)"
            R"("subscription_tier":"Free","identity_label":"","language_preference":"auto",)"
            R"("created_at":"2024-03-05T19:09:00.12Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsJson, TweetWritesRealsAsNumbersAndZeroTimes) {
  Tweet t;
  t.x_tweet_id = "1790";
  t.content = "hi";
  t.like_count = 5;
  t.heat_score = 2.5;
  t.crawl_queue = "normal";
  EXPECT_EQ(ToJson(t).value(),
            R"({"id":"00000000-0000-0000-0000-000000000000","x_tweet_id":"1790","author_id":"","author_handle":"",)"
            R"("content":"hi","posted_at":"0001-01-01T00:00:00Z","like_count":5,"retweet_count":0,"reply_count":0,)"
            R"("heat_score":2.5,"crawl_queue":"normal","is_processed":false,"last_crawled_at":"0001-01-01T00:00:00Z",)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
  // A whole-number real is written without a fraction; the comma in the searched text rules out
  // "3.0".
  t.heat_score = 3;
  EXPECT_NE(ToJson(t)->find(R"("heat_score":3,)"), std::string::npos);
  // JSON has no notation for NaN, so encoding must give nullopt, both for the record alone and for
  // a list that holds it.
  t.heat_score = std::nan("");
  EXPECT_FALSE(ToJson(t).has_value());
  EXPECT_FALSE(ToJson(std::vector<Tweet>{t}).has_value());
}

TEST(RecordsJson, JsonTextFieldsAreStrings) {
  UserProductProfile p;
  // The column holds JSON text, but it is written as one string with its inner quotes escaped, not
  // embedded as an array.
  p.key_features = R"(["fast", "small"])";
  std::string json = ToJson(p).value();
  EXPECT_NE(json.find(R"("key_features":"[\"fast\", \"small\"]")"), std::string::npos) << json;
}

TEST(RecordsJson, EmptyListsAreArrays) {
  EXPECT_EQ(ToJson(std::vector<User>{}).value(), "[]");
  EXPECT_EQ(ToJson(std::vector<CompetitorMonitor>{}).value(), "[]");
  EXPECT_EQ(ToJson(std::vector<ReplyPerformance>{}).value(), "[]");
  // Two elements are the smallest list that shows the separator, found below as "},{".
  std::vector<CompetitorMonitor> two(2);
  two[1].brand_name = "b";
  std::string json = ToJson(two).value();
  EXPECT_EQ(json.front(), '[');
  EXPECT_NE(json.find("},{"), std::string::npos);
}

// The keys of a record's JSON form are its table's column names, in order, but for password_hash.
template <class T>
void ExpectKeysAreColumns() {
  std::vector<std::string> columns;
  std::apply([&](const auto&... c) { (columns.emplace_back(c.name), ...); }, RecordTable<T>::kColumns);
  // Erasing by value does nothing for tables without this column, so one helper serves each record
  // type.
  std::erase(columns, "password_hash");
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they appear in the text; plain nlohmann::json sorts them, which
  // would hide the order under test. The document is a named variable because items() refers to it
  // during the loop.
  const auto doc = nlohmann::ordered_json::parse(ToJson(T{}).value());
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // Comparing whole vectors catches a missing key, an extra key and a wrong order alike.
  EXPECT_EQ(keys, columns) << RecordTable<T>::kName;
}

TEST(RecordsJson, KeysAreTheColumnNames) {
  ExpectKeysAreColumns<User>();
  ExpectKeysAreColumns<UserProductProfile>();
  ExpectKeysAreColumns<UserCustomStrategy>();
  ExpectKeysAreColumns<CompetitorMonitor>();
  ExpectKeysAreColumns<Tweet>();
  ExpectKeysAreColumns<GeneratedReply>();
  ExpectKeysAreColumns<ReplyPerformance>();
}

// Every column in table order, every kind of value: escaping, invalid UTF-8, extreme integers,
// reals, fractional and offset times, the zero time; password_hash is not among the keys.
TEST(RecordsJson, EveryRecordWritesItsColumns) {
  const Uuid a = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid b = U("0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f");
  const Time when = T("2024-03-05T19:09:00.123456789Z");
  // The offset is converted to UTC on output: 23:59:59+02:00 is written as 21:59:59Z.
  const Time later = T("2030-12-31T23:59:59+02:00");
  const std::string odd = "\"q\" \\ </script>&\n\t\x01 \xe2\x80\xa8 caf\xc3\xa9 \xff end";
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Both limits must keep every digit; passing this one through a double would round it to
  // 9223372036854775808.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    // Kept as an optional so that a failed encoding is reported by the loop below instead of being
    // unwrapped while the table is built.
    std::optional<std::string> json;
    std::string want;
  };
  // The records are filled by position, so the values follow the member order in records.hpp;
  // moving or inserting a member there means changing these initializers. The reals pin the
  // exponent form: 1e21 is written as 1e+21 and 1e-7 stays 1e-7, without a padded exponent.
  const std::vector<Case> cases = {
      {ToJson(User{a, odd, "hash", "Pro", "maker", "zh", when, later}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("email":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
       R"("subscription_tier":"Pro","identity_label":"maker","language_preference":"zh",)"
       R"("created_at":"2024-03-05T19:09:00.123456789Z","updated_at":"2030-12-31T21:59:59Z"})"},
      {ToJson(UserProductProfile{a, b, odd, "t", "d", "[\"k\"]", "u", "https://x.io/?a=1&b=2", "[]", "[1, 2]",
                                 "c", "openai", "gpt-4o", true, when, Time()}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("user_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f",)"
       R"("product_name":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
       R"("tagline":"t","domain":"d","key_features":"[\"k\"]","target_users":"u",)"
       R"("product_url":"https://x.io/?a=1\u0026b=2","competitors":"[]","relevance_keywords":"[1, 2]",)"
       R"("custom_context":"c","default_llm_provider":"openai","default_llm_model":"gpt-4o",)"
       R"("is_active":true,"created_at":"2024-03-05T19:09:00.123456789Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {ToJson(UserCustomStrategy{a, b, "key", "Label", "🔥", "desc", "tpl {x}", "[]", false, kMin, when}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("user_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f","strategy_key":"key","label":"Label",)"
       R"("icon":"🔥","description":"desc","prompt_template":"tpl {x}","few_shot_examples":"[]",)"
       R"("is_active":false,"sort_order":-9223372036854775808,)"
       R"("created_at":"2024-03-05T19:09:00.123456789Z"})"},
      {ToJson(CompetitorMonitor{a, b, "Brand", "@brand", true, later}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("user_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f","brand_name":"Brand",)"
       R"("x_handle":"@brand","is_active":true,"created_at":"2030-12-31T21:59:59Z"})"},
      {ToJson(Tweet{a, "179", "42", "jack", odd, when, kMax, -2, 0, 1e21, "high", true, later, when}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","x_tweet_id":"179","author_id":"42",)"
       R"("author_handle":"jack",)"
       R"("content":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
       R"("posted_at":"2024-03-05T19:09:00.123456789Z","like_count":9223372036854775807,)"
       R"("retweet_count":-2,"reply_count":0,"heat_score":1e+21,"crawl_queue":"high",)"
       R"("is_processed":true,"last_crawled_at":"2030-12-31T21:59:59Z",)"
       R"("created_at":"2024-03-05T19:09:00.123456789Z"})"},
      {ToJson(GeneratedReply{a, b, a, "humor", "text", "copied", "en", when}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("user_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f",)"
       R"("tweet_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","strategy_type":"humor",)"
       R"("content":"text","status":"copied","language":"en",)"
       R"("created_at":"2024-03-05T19:09:00.123456789Z"})"},
      {ToJson(ReplyPerformance{a, b, a, 10, -2, 1e-7, later}),
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("reply_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f",)"
       R"("user_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","like_count_increase":10,)"
       R"("reply_count_increase":-2,"interaction_rate":1e-7,"check_time":"2030-12-31T21:59:59Z"})"},
      {ToJson(std::vector<ReplyPerformance>{ReplyPerformance{}, ReplyPerformance{a, b, a, 1, 2, 0.1, when}}),
       R"([{"id":"00000000-0000-0000-0000-000000000000",)"
       R"("reply_id":"00000000-0000-0000-0000-000000000000",)"
       R"("user_id":"00000000-0000-0000-0000-000000000000","like_count_increase":0,)"
       R"("reply_count_increase":0,"interaction_rate":0,"check_time":"0001-01-01T00:00:00Z"},)"
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
       R"("reply_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f",)"
       R"("user_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","like_count_increase":1,)"
       R"("reply_count_increase":2,"interaction_rate":0.1,)"
       R"("check_time":"2024-03-05T19:09:00.123456789Z"}])"},
  };
  for (const Case& c : cases) {
    // Must come before the dereference; the expected text is printed because there is no actual
    // text to show.
    ASSERT_TRUE(c.json.has_value()) << c.want;
    EXPECT_EQ(*c.json, c.want);
  }
}

// The records clients send: encoding one and decoding it back gives the same record.
template <class T>
void ExpectRoundTrip(const T& v) {
  std::string json = ToJson(v).value();
  // Starts from zero values, so a column that decoding skipped would differ from the input
  // wherever the input is not zero.
  T back;
  platform::Status st = FromJson(json, back);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The records define no equality operator, so they are compared through their JSON, which covers
  // the columns that are written.
  EXPECT_EQ(ToJson(back).value(), json);
}

TEST(RecordsJson, ClientRecordsRoundTrip) {
  const Uuid a = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid b = U("0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f");
  const Time when = T("2024-03-05T19:09:00.123456789Z");
  // Time() checks that the zero time survives the trip as well as a time with nanoseconds.
  ExpectRoundTrip(UserProductProfile{a, b, "P", "t", "d", "[\"k\"]", "u", "https://x.io", "[]", "[1, 2]", "c",
                                     "openai", "gpt-4o", true, when, Time()});
  ExpectRoundTrip(UserCustomStrategy{a, b, "key", "Label", "🔥", "desc", "tpl", "[]", false, -3, when});
  ExpectRoundTrip(CompetitorMonitor{a, b, "Brand", "@brand", true, when});
}

TEST(RecordsJson, DecodingErrors) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Missing keys are no error, so each body carries only the column under test. A UUID is accepted
  // with hyphens, as 32 bare hex digits, in braces or with the urn:uuid: prefix; a short one or a
  // number is refused. The last two bodies fail because they are not JSON objects.
  std::vector<Case> cases = {
      {R"({"brand_name":"B","user_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", true},
      {R"({"user_id":"6BA7B8109DAD11D180B400C04FD430C8"})", true},
      {R"({"user_id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"})", true},
      {R"({"user_id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", true},
      {R"({"user_id":"6ba7b810"})", false},
      {R"({"user_id":12})", false},
      {R"({"is_active":"yes"})", false},
      {R"({"created_at":"yesterday"})", false},
      {R"({"brand_name":1})", false},
      {"", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, since decoding leaves fields with missing keys as they were.
    CompetitorMonitor m;
    EXPECT_EQ(FromJson(c.body, m).ok(), c.ok) << c.body;
  }
  CompetitorMonitor m;
  // Whatever form came in, the value prints back in canonical lower case.
  ASSERT_TRUE(FromJson(R"({"user_id":"urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})", m).ok());
  EXPECT_EQ(m.user_id.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  UserProductProfile p;
  // A JSON-text column takes a string only: a real array is refused, and the same array sent as a
  // string is stored with one level of escaping removed.
  EXPECT_FALSE(FromJson(R"({"key_features":["a","b"]})", p).ok());
  EXPECT_TRUE(FromJson(R"({"key_features":"[\"a\",\"b\"]"})", p).ok());
  EXPECT_EQ(p.key_features, R"(["a","b"])");
  UserCustomStrategy s;
  EXPECT_FALSE(FromJson(R"({"few_shot_examples":[]})", s).ok());
  // A fraction is refused for an integer column, not rounded or cut to 1.
  EXPECT_FALSE(FromJson(R"({"sort_order":1.5})", s).ok());
}

}  // namespace
}  // namespace model
