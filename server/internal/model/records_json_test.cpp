/*
 * Pins the JSON form of the records in three ways: exact output text, a round trip through encoder
 * and decoder, and a table of request bodies that must or must not decode. The exact strings fix
 * key order, escaping and number format, so changing a column means changing them too. The
 * round-trip helper compares encoded text, so it sees only what the encoder writes.
 */
#include "model/records_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace model {
namespace {

// Both helpers take the value without a check, so they are meant for literals known to parse.
Uuid U(std::string_view s) { return Uuid::Parse(s).value(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

TEST(RecordsJson, UserHasColumnKeysInOrderAndNoPasswordHash) {
  User u;
  u.id = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  u.email = "a<b>@example.com";
  u.password_hash = "secret-hash";
  u.subscription_tier = "Free";
  u.language_preference = "auto";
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
  t.heat_score = 3;
  // The comma in the search text proves that a whole real is written as 3, not 3.0.
  EXPECT_NE(ToJson(t)->find(R"("heat_score":3,)"), std::string::npos);
  t.heat_score = std::nan("");
  // JSON has no NaN, so encoding fails, and one such element fails the whole list.
  EXPECT_FALSE(ToJson(t).has_value());
  EXPECT_FALSE(ToJson(std::vector<Tweet>{t}).has_value());
}

TEST(RecordsJson, JsonTextFieldsAreStrings) {
  UserProductProfile p;
  p.key_features = R"(["fast", "small"])";
  std::string json = ToJson(p).value();
  // The field holds JSON as text, so its quotes are escaped and no nested array appears.
  EXPECT_NE(json.find(R"("key_features":"[\"fast\", \"small\"]")"), std::string::npos) << json;
}

TEST(RecordsJson, EmptyListsAreArrays) {
  EXPECT_EQ(ToJson(std::vector<User>{}).value(), "[]");
  EXPECT_EQ(ToJson(std::vector<CompetitorMonitor>{}).value(), "[]");
  EXPECT_EQ(ToJson(std::vector<ReplyPerformance>{}).value(), "[]");
  std::vector<CompetitorMonitor> two(2);
  two[1].brand_name = "b";
  std::string json = ToJson(two).value();
  EXPECT_EQ(json.front(), '[');
  EXPECT_NE(json.find("},{"), std::string::npos);
}

// Encoding a record and decoding it back gives the same record.
template <class T>
void ExpectRoundTrip(const T& v) {
  std::string json = ToJson(v).value();
  T back;
  platform::Status st = FromJson(json, back);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Any value the decoder loses or alters changes the second encoding. A lost password_hash would
  // go unnoticed, as it is in neither text.
  EXPECT_EQ(ToJson(back).value(), json);
}

TEST(RecordsJson, EveryRecordRoundTrips) {
  const Uuid a = U("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid b = U("0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f");
  // Nine fractional digits make the round trip cover full nanosecond precision.
  const Time when = T("2024-03-05T19:09:00.123456789Z");
  ExpectRoundTrip(User{a, "e@x.io", "", "Pro", "maker", "zh", when, when});
  ExpectRoundTrip(UserProductProfile{a, b, "P", "t", "d", "[\"k\"]", "u", "https://x.io", "[]", "[1, 2]", "c",
                                     "openai", "gpt-4o", true, when, Time()});
  ExpectRoundTrip(UserCustomStrategy{a, b, "key", "Label", "🔥", "desc", "tpl", "[]", false, -3, when});
  ExpectRoundTrip(CompetitorMonitor{a, b, "Brand", "@brand", true, when});
  ExpectRoundTrip(Tweet{a, "179", "42", "jack", "content \"quoted\"", when, 1, 2, 3, 0.125, "high", true, when, when});
  ExpectRoundTrip(GeneratedReply{a, b, a, "humor", "text", "copied", "en", when});
  ExpectRoundTrip(ReplyPerformance{a, b, a, 10, 2, 1e-7, when});
}

TEST(RecordsJson, PasswordHashIsNeverRead) {
  User u;
  // The unwanted key is ignored, not rejected: decoding succeeds and the other field is still
  // read.
  ASSERT_TRUE(FromJson(R"({"email":"a@b.c","password_hash":"x"})", u).ok());
  EXPECT_EQ(u.email, "a@b.c");
  EXPECT_EQ(u.password_hash, "");
}

TEST(RecordsJson, DecodingErrors) {
  struct Case {
    std::string body;
    bool ok;
  };
  // UUIDs may be hyphenated, 32 bare hex digits, in braces or with the urn:uuid: prefix. A wrong
  // JSON type is never converted, and the top level must be an object.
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
    CompetitorMonitor m;
    EXPECT_EQ(FromJson(c.body, m).ok(), c.ok) << c.body;
  }
  CompetitorMonitor m;
  ASSERT_TRUE(FromJson(R"({"user_id":"urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})", m).ok());
  // Whatever spelling came in, the id is written back in lower case with hyphens.
  EXPECT_EQ(m.user_id.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");

  UserProductProfile p;
  EXPECT_FALSE(FromJson(R"({"key_features":["a","b"]})", p).ok());
  EXPECT_TRUE(FromJson(R"({"key_features":"[\"a\",\"b\"]"})", p).ok());
  EXPECT_EQ(p.key_features, R"(["a","b"])");
  UserCustomStrategy s;
  EXPECT_FALSE(FromJson(R"({"few_shot_examples":[]})", s).ok());
  // A fraction for an integer field is an error; it is not rounded.
  EXPECT_FALSE(FromJson(R"({"sort_order":1.5})", s).ok());
}

}  // namespace
}  // namespace model
