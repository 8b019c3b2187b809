/*
 * Runs ReplyHandler against a test database. A test builds a Fixture, sends requests through
 * Record or List, then checks the status, headers and exact body, and for recording also the
 * stored rows by SQL. The caller's identity arrives in the request context, and for listing in the
 * X-User-ID header as well, so the helpers take the two separately and tests can make them
 * disagree.
 */
#include "handler/reply_handler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "repository/records_db.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace handler {
namespace {

using platform::Context;
using platform::http::Request;
using platform::http::ResponseWriter;

// The two ids differ in a single digit (b810 against b811), so only a comparison of the whole id
// tells them apart.
constexpr const char* kCaller = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kOther = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// The members are built in declaration order: repo takes the pool of db, and handler keeps a
// reference to repo. Moving one above what it uses would hand out something not yet constructed.
struct Fixture {
  testing::TestDb db;
  repository::ReplyRepository repo{db.pool()};
  ReplyHandler handler{repo};

  ResponseWriter Record(std::string body, std::optional<std::string> caller = kCaller) {
    ResponseWriter w;
    Request r;
    r.body = std::move(body);
    // Without a caller the context stays as Request made it, while an empty string sets an empty
    // user id. These are two distinct cases, and the rejection table covers both.
    if (caller) r.ctx = Context::Background().WithUserID(*caller);
    handler.RecordReply(w, r);
    return w;
  }
  ResponseWriter List(std::optional<std::string> header, std::optional<std::string> caller = kCaller) {
    ResponseWriter w;
    Request r;
    if (header) r.headers.Set("X-User-ID", *header);
    if (caller) r.ctx = Context::Background().WithUserID(*caller);
    handler.GetReplies(w, r);
    return w;
  }
};

// Spells out the error answer byte for byte, including the closing newline. The message is pasted
// in unescaped, so it must hold no quotes or backslashes.
std::string Envelope(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\",\"data\":null}\n";
}

TEST(RecordReply, Rejections) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> caller;
    int status;
    std::string answer;
  };
  const std::string ok_body = R"({"tweet_id":"1","strategy_type":"s","content":"c"})";
  // The rows follow the order of the handler's checks: body, presence of a caller, form of its id,
  // then the two database steps, 5001 for finding the tweet and 5002 for storing the reply. A row
  // with two faults, an empty body and no caller, shows that the body wins.
  const std::vector<Case> cases = {
      {"empty body", "", kCaller, 400, Envelope(4001, "Invalid request body")},
      {"malformed body", "{\"tweet_id\":", kCaller, 400, Envelope(4001, "Invalid request body")},
      {"not an object", "[1]", kCaller, 400, Envelope(4001, "Invalid request body")},
      {"wrong field type", R"({"tweet_id":17})", kCaller, 400, Envelope(4001, "Invalid request body")},
      {"body checked before the caller", "", std::nullopt, 400, Envelope(4001, "Invalid request body")},
      {"no caller", ok_body, std::nullopt, 401, Envelope(4002, "Unauthorized")},
      {"empty caller", ok_body, "", 401, Envelope(4002, "Unauthorized")},
      {"caller not a uuid", ok_body, "user-1", 400, Envelope(4003, "Invalid user ID format")},
      {"language too long", R"({"tweet_id":"1","content":"c","language":"klingon-dialect"})", kCaller, 500,
       Envelope(5002, "Failed to log generated reply")},
      {"strategy too long", R"({"tweet_id":"1","content":"c","strategy_type":")" + std::string(101, 's') + "\"}",
       kCaller, 500, Envelope(5002, "Failed to log generated reply")},
      {"post id too long", R"({"tweet_id":")" + std::string(256, '1') + "\"}", kCaller, 500,
       Envelope(5001, "Failed to resolve tweet reference")},
  };
  // One database serves the whole table, so the counts after the loop add up what every row left
  // behind.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w = f.Record(c.body, c.caller);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.answer);
  }
  EXPECT_EQ(f.db.Value("SELECT count(*) FROM generated_replies"), "0");
  // The long language and the long strategy both name post "1": the first creates its placeholder
  // and the second finds it again. The 256-digit id is refused while its tweet is being resolved
  // and leaves no row, so exactly one tweet remains.
  EXPECT_EQ(f.db.Value("SELECT count(*) FROM tweets"), "1") << "a placeholder stays when the reply insert fails";
}

TEST(RecordReply, NewPostGetsOnePlaceholderThatLaterRecordsReuse) {
  Fixture f;
  ResponseWriter w = f.Record(R"({"tweet_id":"1790","strategy_type":"humor","content":"ha <3"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"code\":200,\"message\":\"success\",\"data\":{\"message\":\"Reply recorded successfully\"}}\n");
  // The upper-case key must be read as tweet_id, because the row counted below is found under the
  // same post id.
  w = f.Record(R"({"TWEET_ID":"1790","strategy_type":"data","content":"second","language":"de"})");
  EXPECT_EQ(w.status(), 200);

  EXPECT_EQ(f.db.Value("SELECT count(*) FROM tweets"), "1");
  // The placeholder carries the text of the first reply, not "second", so the later record did not
  // rewrite it. Its posting time is the zero time of year 1, and the +00 in the expected text
  // needs a database session running in UTC.
  EXPECT_EQ(f.db.Value("SELECT content || '|' || crawl_queue || '|' || posted_at::text || '|' || heat_score "
                       "FROM tweets WHERE x_tweet_id = '1790'"),
            "ha <3|normal|0001-01-01 00:00:00+00|0");
  // Sorting by strategy puts "data" before "humor" although it was recorded later, which keeps the
  // joined text stable. The humor reply sent no language and is stored with "en".
  EXPECT_EQ(f.db.Value("SELECT string_agg(r.strategy_type || ':' || r.language || ':' || r.status || ':' || "
                       "r.user_id, ',' ORDER BY r.strategy_type) FROM generated_replies r JOIN tweets t ON t.id = r.tweet_id "
                       "WHERE t.x_tweet_id = '1790'"),
            std::string("data:de:copied:") + kCaller + ",humor:en:copied:" + kCaller);
}

TEST(RecordReply, KnownPostIsLinkedAndLeftUnchanged) {
  Fixture f;
  model::Tweet real{.x_tweet_id = "55", .author_handle = "acme", .content = "the post", .like_count = 4,
                    .heat_score = 4, .crawl_queue = "high"};
  ASSERT_TRUE(repository::Insert(f.db.pool(), Context::Background(), real).ok());
  // Casting the row itself to text captures all its columns in one string, so a change to any of
  // them would show in the comparison after the request.
  const std::string before = f.db.Value("SELECT tweets::text FROM tweets");

  ResponseWriter w = f.Record(R"({"tweet_id":"55","strategy_type":"s","content":"reply"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(f.db.Value("SELECT tweets::text FROM tweets"), before);
  // The reply must point to the id of the tweet's own row, not to the post id "55" that the
  // request sent.
  EXPECT_EQ(f.db.Value("SELECT tweet_id FROM generated_replies"), real.id.String());
}

TEST(GetReplies, HeaderMustNameTheCaller) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> caller;
  };
  // The first four rows pair a valid caller with a bad header, the last two a valid header with a
  // bad caller. All six expect the same 401 text, so the answer does not reveal which side failed.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, kCaller},
      {"empty header", "", kCaller},
      {"malformed header", "not-a-uuid", kCaller},
      {"another user", kOther, kCaller},
      {"no caller", kCaller, std::nullopt},
      {"caller not a uuid", kCaller, "user-1"},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w = f.List(c.header, c.caller);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), "Unauthorized\n");
  }
}

TEST(GetReplies, CallersLatestHundredNewestFirst) {
  Fixture f;
  ResponseWriter empty = f.List(kCaller);
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body(), "[]\n");

  const auto caller = platform::Uuid::Parse(kCaller).value();
  const auto other = platform::Uuid::Parse(kOther).value();
  // 105 replies, one second apart, are five more than the limit. Newest first, the list runs from
  // reply 104 down to reply 5, and replies 0 to 4 fall off the end.
  for (int i = 0; i < 105; ++i) {
    // The tweet_id merely borrows the caller's uuid; this test creates no tweet row for it.
    model::GeneratedReply r{.user_id = caller, .tweet_id = caller, .strategy_type = "s",
                            .content = "reply " + std::to_string(i), .status = "copied",
                            .created_at = platform::Time::FromUnix(1700000000 + i)};
    ASSERT_TRUE(repository::Insert(f.db.pool(), Context::Background(), r).ok());
  }
  // This reply of another user is newer than all the others, so it would head the list if the
  // query did not filter by user.
  model::GeneratedReply foreign{.user_id = other, .tweet_id = other, .strategy_type = "s", .content = "theirs",
                                .created_at = platform::Time::FromUnix(1800000000)};
  ASSERT_TRUE(repository::Insert(f.db.pool(), Context::Background(), foreign).ok());

  // Any accepted spelling of the caller's id names the caller.
  ResponseWriter w = f.List("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body().back(), '\n');
  auto list = nlohmann::json::parse(w.body());
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().at("content"), "reply 104");
  EXPECT_EQ(list.back().at("content"), "reply 5");
  // The id comes back in its plain lower-case form, whatever spelling the header used.
  EXPECT_EQ(list.front().at("user_id"), kCaller);
  EXPECT_EQ(list.front().at("language"), "en");
  // 1700000000 is 22:13:20 UTC on that day, and reply 104 comes 104 seconds later, at 22:15:04.
  EXPECT_EQ(list.front().at("created_at"), "2023-11-14T22:15:04Z");
}

TEST(GetReplies, DatabaseFailureIsLoggedAndAnsweredAsText) {
  Fixture f;
  f.db.Sql("DROP TABLE generated_replies");
  // Capture starts after the DROP, so the single line expected below can only stem from the
  // request.
  testsupport::LogCapture log;
  ResponseWriter w = f.List(kCaller);
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "Failed to get replies\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to get replies: "), std::string::npos) << lines[0];
  // The log line names the missing table, while the client gets just the fixed text checked above.
  EXPECT_NE(lines[0].find("generated_replies"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace handler
