/*
 * Pins the exact JSON of both insight views: key order, string escaping, number and time formats,
 * empty lists and the failure result. Whole strings are compared, so adding, renaming or
 * reordering a column in the tables breaks these tests.
 */
#include "model/insights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace model {
namespace {

Uuid U(std::string_view s) { return Uuid::Parse(s).value(); }
Time T(std::string_view s) { return Time::ParseRfc3339(s).value(); }

constexpr char kOdd[] = "\"q\" \\ </script>&\n\t\x01 \xe2\x80\xa8 caf\xc3\xa9 \xff end";

TEST(InsightsJson, StyleProfileWritesItsDescriptionAsStyle) {
  EXPECT_EQ(ToJson(UserStyleProfile{U("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), kOdd,
                                    T("2024-03-05T19:09:00.123456789Z")}),
            R"({"style":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
            R"("updated_at":"2024-03-05T19:09:00.123456789Z"})");
}

TEST(InsightsJson, ReportWritesEveryColumnOfBothLists) {
  ReplyPerformanceReport r;
  // Values go by position, in the order the struct declares its fields. 25 likes over 2 examined
  // replies give 12.5; 4 over 2 give 2, written without a decimal point.
  r.strategies = {StrategyPerformance{"humor", 3, 2, 25, 4, 12.5, 2, 1},
                  StrategyPerformance{kOdd, 0, 0, 0, 0, 0, 0, 0}};
  // The second time has an offset and is written in UTC: 23:59:59+02:00 becomes 21:59:59Z.
  r.best_replies = {TopReply{U("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                             U("0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f"), "humor", kOdd, 20, 3,
                             T("2024-03-05T19:09:00.123456789Z"), T("2030-12-31T23:59:59+02:00")}};
  EXPECT_EQ(ToJson(r),
            R"({"strategies":[{"strategy_type":"humor","replies_copied":3,"replies_examined":2,)"
            R"("total_like_increase":25,"total_reply_increase":4,"average_like_increase":12.5,)"
            R"("average_reply_increase":2,"viral_replies":1},)"
            R"({"strategy_type":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
            R"("replies_copied":0,"replies_examined":0,"total_like_increase":0,"total_reply_increase":0,)"
            R"("average_like_increase":0,"average_reply_increase":0,"viral_replies":0}],)"
            R"("best_replies":[{"reply_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
            R"("tweet_id":"0a3c2d8e-1f4b-4c5d-9e6f-7a8b9c0d1e2f","strategy_type":"humor",)"
            R"("content":"\"q\" \\ \u003c/script\u003e\u0026\n\t\u0001 \u2028 café \ufffd end",)"
            R"("like_count_increase":20,"reply_count_increase":3,)"
            R"("created_at":"2024-03-05T19:09:00.123456789Z","check_time":"2030-12-31T21:59:59Z"}]})");
  EXPECT_EQ(ToJson(ReplyPerformanceReport{}), R"({"strategies":[],"best_replies":[]})");
  // JSON has no NaN, so a single such average makes the whole report nullopt.
  r.strategies[0].average_like_increase = std::nan("");
  EXPECT_FALSE(ToJson(r).has_value());
}

}  // namespace
}  // namespace model
