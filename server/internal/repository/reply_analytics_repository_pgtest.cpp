/*
 * Seeds `generated_replies` and `reply_performance` through plain SQL, then checks the performance
 * report and the style profile read against a real database. The seed list mixes statuses, users
 * and unexamined replies, so a missing filter or a wrong divisor changes the expected numbers. The
 * report is compared partly as JSON text, which pins field names and order as well as values. The
 * seeded times come from a row's position in the list, so reordering the rows moves the expected
 * timestamps.
 */
#include "repository/reply_analytics_repository.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/insights.hpp"
#include "repository/style_profile_repository.hpp"
#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Uuid;

constexpr std::string_view kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kOther = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// One reply to seed; `likes` and `replies` reach the database only when `examined` is true,
// because only then is a performance row written.
struct SeedReply {
  std::string id;  // last digits of the reply's UUID
  std::string_view user;
  std::string strategy;
  std::string status;
  bool examined;
  int likes = 0, replies = 0;
};

// Pads on the left with zeros to the 12 digits of a UUID's last group, so "10" ends in
// 000000000010. More than 12 characters would not be cut and would give an invalid UUID.
std::string ReplyId(const std::string& n) { return fmt::format("00000000-0000-4000-8000-{:0>12}", n); }

// Row n of the list is created n minutes after midnight on 1 January and, if examined, checked n
// minutes after midnight on 3 January.
void Seed(testing::TestDb& db, const std::vector<SeedReply>& rows) {
  int minute = 0;
  for (const SeedReply& r : rows) {
    ++minute;
    db.Sql(fmt::format("INSERT INTO generated_replies (id, user_id, tweet_id, strategy_type, content, status, created_at) "
                       "VALUES ('{0}', '{1}', gen_random_uuid(), '{2}', 'reply {3}', '{4}', "
                       "'2026-01-01T00:00:00Z'::timestamptz + interval '{5} minutes')",
                       ReplyId(r.id), r.user, r.strategy, r.id, r.status, minute));
    // An unexamined reply gets no performance row at all, which is different from a row with zero
    // increases: reply 6 counts as examined, reply 3 does not.
    if (r.examined) {
      db.Sql(fmt::format("INSERT INTO reply_performance (reply_id, user_id, like_count_increase, "
                         "reply_count_increase, check_time) VALUES ('{}', '{}', {}, {}, "
                         "'2026-01-03T00:00:00Z'::timestamptz + interval '{} minutes')",
                         ReplyId(r.id), r.user, r.likes, r.replies, minute));
    }
  }
}

// Averages divide by examined replies, not copied ones: Contrarian has 16 likes over 2 examined,
// so 8, though 3 were copied. Supportive has 35 over 4, so 8.75. Data-driven has none examined and
// must report 0 averages.
TEST(ReplyAnalytics, TotalsPerStrategyAndTheBestFiveAgainstASeededDatabase) {
  testing::TestDb db;
  Seed(db, {
               {"1", kUser, "Contrarian", "copied", true, 12, 3},
               {"2", kUser, "Contrarian", "copied", true, 4, 1},
               {"3", kUser, "Contrarian", "copied", false},
               {"4", kUser, "Contrarian", "draft", true, 100, 100},  // never copied: not counted
               {"5", kUser, "Supportive", "copied", true, 10, 0},   // exactly viral
               {"6", kUser, "Supportive", "copied", true, 0, 0},
               {"7", kUser, "Supportive", "copied", true, 25, 5},
               {"10", kUser, "Supportive", "copied", true, 0, 1},
               {"8", kUser, "Data-driven", "copied", false},
               {"9", kOther, "Contrarian", "copied", true, 50, 9},  // another user's
           });
  ReplyAnalyticsRepository repo(db.pool());
  auto report = repo.GetPerformanceReport(Context::Background(), Uuid::Parse(kUser).value());
  ASSERT_TRUE(report.ok()) << report.error().message();

  const std::string strategies = model::ToJson(report.value()).value();
  // Cuts the text before the best replies, whose generated times and ids are checked field by
  // field below.
  EXPECT_EQ(strategies.substr(0, strategies.find(",\"best_replies\"")),
            R"({"strategies":[)"
            R"({"strategy_type":"Contrarian","replies_copied":3,"replies_examined":2,"total_like_increase":16,)"
            R"("total_reply_increase":4,"average_like_increase":8,"average_reply_increase":2,"viral_replies":1},)"
            R"({"strategy_type":"Data-driven","replies_copied":1,"replies_examined":0,"total_like_increase":0,)"
            R"("total_reply_increase":0,"average_like_increase":0,"average_reply_increase":0,"viral_replies":0},)"
            R"({"strategy_type":"Supportive","replies_copied":4,"replies_examined":4,"total_like_increase":35,)"
            R"("total_reply_increase":6,"average_like_increase":8.75,"average_reply_increase":1.5,"viral_replies":2}])");

  // Most likes first, then most replies; the sixth examined reply (0 likes, 0 replies) is left out.
  std::vector<std::string> best;
  for (const model::TopReply& t : report->best_replies) {
    best.push_back(fmt::format("{} {} {}/{}", t.content, t.strategy_type, t.like_count_increase,
                               t.reply_count_increase));
    // The first 24 characters are the fixed prefix from `ReplyId`, so this shows that the seeded
    // reply's id comes back and not that of its performance row.
    EXPECT_EQ(t.reply_id.String().substr(0, 24), "00000000-0000-4000-8000-");
    EXPECT_FALSE(t.check_time.IsZero());
  }
  EXPECT_EQ(best, (std::vector<std::string>{"reply 7 Supportive 25/5", "reply 1 Contrarian 12/3",
                                            "reply 5 Supportive 10/0", "reply 2 Contrarian 4/1",
                                            "reply 10 Supportive 0/1"}));
  // Reply 7 is the seventh seed row, hence minute 7 in both times.
  EXPECT_EQ(report->best_replies[0].created_at.Rfc3339(), "2026-01-01T00:07:00Z");
  EXPECT_EQ(report->best_replies[0].check_time.Rfc3339(), "2026-01-03T00:07:00Z");

  // A user without replies gets two empty lists.
  auto none = repo.GetPerformanceReport(Context::Background(), Uuid::Parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8").value());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(model::ToJson(none.value()), R"({"strategies":[],"best_replies":[]})");
}

// Covers the read before and after the row exists; the quotes in the seeded tone also check that
// the JSON output escapes them.
TEST(StyleProfile, ReadsTheLearnedStyleOrNotFound) {
  testing::TestDb db;
  StyleProfileRepository repo(db.pool());
  const Uuid user = Uuid::Parse(kUser).value();
  auto none = repo.GetStyleProfile(Context::Background(), user);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(platform::pg::kNotFound)) << none.error().message();

  db.Sql(fmt::format("INSERT INTO user_style_profiles (user_id, tone_preference, updated_at) VALUES ('{}', "
                     "'Dry \"quoted\" one-liners.', '2026-02-03T04:05:06Z')",
                     kUser));
  auto style = repo.GetStyleProfile(Context::Background(), user);
  ASSERT_TRUE(style.ok()) << style.error().message();
  EXPECT_EQ(model::ToJson(style.value()),
            R"({"style":"Dry \"quoted\" one-liners.","updated_at":"2026-02-03T04:05:06Z"})");
  // The table now holds a row for `kUser`, so a lookup that ignored the user id would succeed
  // here.
  EXPECT_FALSE(repo.GetStyleProfile(Context::Background(), Uuid::Parse(kOther).value()).ok());
}

}  // namespace
}  // namespace repository
