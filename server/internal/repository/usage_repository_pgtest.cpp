/*
 * Exercises the usage repository against a Postgres test database: recorded calls are added up per
 * user, day, provider and model, then read back. Rows arrive through Record, or through SeedDay's
 * direct INSERT where a test needs past days. ListRecent, TokensOfDay and plain SQL then show the
 * result. Two tests work with the real UTC date, while the token test hands the repository a clock
 * of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/usage_repository.hpp"
#include "support/test_db.hpp"

namespace repository {
namespace {

using platform::Context;
using platform::Uuid;

// The two ids differ in a single digit, and rows stored under the second show that reads and sums
// are kept to one user.
constexpr std::string_view kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kOther = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// "day provider model calls failed prompt completion" per row, in the order listed.
std::vector<std::string> Lines(const std::vector<UsageRow>& rows) {
  // With rows flattened to text, one EXPECT_EQ checks the fields, the number of rows and their
  // order together.
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(fmt::format("{} {} {} {} {} {} {}", r.day, r.provider, r.model, r.calls, r.failed_calls,
                              r.prompt_tokens, r.completion_tokens));
  }
  return out;
}

// A row `ago` UTC days before today.
void SeedDay(testing::TestDb& db, std::string_view user, int ago, std::string_view model, int calls) {
  // Subtracting an integer from a date moves it by whole days, and the UTC conversion comes first
  // so that the session's time zone cannot shift the result.
  db.Sql(
      fmt::format("INSERT INTO generation_usage (user_id, day, provider, model, calls, prompt_tokens) "
                  "VALUES ('{}', (now() AT TIME ZONE 'UTC')::date - {}, 'openai', '{}', {}, 10)",
                  user, ago, model, calls));
}

TEST(UsageRepository, EachCallAddsToItsRowOfTheDay) {
  testing::TestDb db;
  UsageRepository repo(db.pool());
  const Uuid user = *Uuid::Parse(kUser);
  const Context ctx = Context::Background();
  ASSERT_TRUE(repo.Record(ctx, user, {"openai", "gpt-4o-mini", 100, 40, false}).ok());
  ASSERT_TRUE(repo.Record(ctx, user, {"openai", "gpt-4o-mini", 7, 0, true}).ok());
  ASSERT_TRUE(repo.Record(ctx, user, {"anthropic", "claude-3-5-haiku-latest", 5, 6, false}).ok());
  ASSERT_TRUE(repo.Record(ctx, *Uuid::Parse(kOther), {"openai", "gpt-4o-mini", 1, 1, false}).ok());

  const std::string today = db.Value("SELECT to_char((now() AT TIME ZONE 'UTC')::date, 'YYYY-MM-DD')");
  auto rows = repo.ListRecent(ctx, user, 30);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // The two openai calls share a row: 2 calls, 1 failed, 100 + 7 = 107 prompt and 40 + 0 = 40
  // completion tokens. The anthropic row comes first although it was recorded later.
  EXPECT_EQ(Lines(rows.value()),
            (std::vector<std::string>{today + " anthropic claude-3-5-haiku-latest 1 0 5 6",
                                      today + " openai gpt-4o-mini 2 1 107 40"}));
  // Four Record calls leave three rows: two for `user`, one for the other user.
  EXPECT_EQ(db.Value("SELECT count(*) FROM generation_usage"), "3");
}

TEST(UsageRepository, ListsTheDaysWindowNewestFirst) {
  testing::TestDb db;
  UsageRepository repo(db.pool());
  for (int ago : {0, 1, 89, 90}) SeedDay(db, kUser, ago, fmt::format("m{}", ago), ago + 1);
  SeedDay(db, kOther, 0, "other", 1);
  // The days of the seeded rows, newest first.
  struct Case {
    int days;
    std::vector<std::string> models;
  };
  // A window of N days includes today, so its oldest row has ago = N - 1: 89 days stop short of
  // m89, 90 days include it, and m90 stays outside them all.
  const Case cases[] = {{1, {"m0"}}, {2, {"m0", "m1"}}, {89, {"m0", "m1"}}, {90, {"m0", "m1", "m89"}}};
  for (const Case& c : cases) {
    auto rows = repo.ListRecent(Context::Background(), *Uuid::Parse(kUser), c.days);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> models;
    for (const auto& r : rows.value()) models.push_back(r.model);
    EXPECT_EQ(models, c.models) << c.days;
    // Each day holds one row of this user, so the order must be strictly descending.
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_GT((*rows)[i - 1].day, (*rows)[i].day) << c.days;
  }
}

// A day's tokens are the prompt and completion tokens of all the user's rows of that day.
TEST(UsageRepository, TokensOfDaySumsEveryProviderAndModel) {
  testing::TestDb db;
  using namespace std::chrono;
  const sys_days day = 2027y / March / 1d;
  system_clock::time_point now = day + 1h;
  // The lambda captures `now` by reference, so the later assignment moves the repository on to the
  // next day.
  UsageRepository repo(db.pool(), [&now] { return now; });
  const Uuid user = *Uuid::Parse(kUser);
  const Context ctx = Context::Background();
  ASSERT_TRUE(repo.Record(ctx, user, {"openai", "gpt-4o-mini", 100, 40, false}).ok());
  ASSERT_TRUE(repo.Record(ctx, user, {"anthropic", "claude-3-5-haiku-latest", 5, 6, true}).ok());
  ASSERT_TRUE(repo.Record(ctx, *Uuid::Parse(kOther), {"openai", "gpt-4o-mini", 1000, 1000, false}).ok());
  now = day + days(1);
  ASSERT_TRUE(repo.Record(ctx, user, {"openai", "gpt-4o-mini", 7, 3, false}).ok());

  struct Case {
    sys_days day;
    std::int64_t tokens;
  };
  // 100 + 40 + 5 + 6 = 151, the failed call's tokens included and the other user's 2000 left out.
  // A day without rows gives 0, not an error.
  for (const Case& c : {Case{day, 151}, Case{day + days(1), 10}, Case{day - days(1), 0}}) {
    auto tokens = repo.TokensOfDay(ctx, user, c.day);
    ASSERT_TRUE(tokens.ok()) << tokens.error().message();
    EXPECT_EQ(tokens.value(), c.tokens);
  }
  // The listing counts back from the clock's day too.
  auto rows = repo.ListRecent(ctx, user, 1);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Lines(rows.value()), (std::vector<std::string>{"2027-03-02 openai gpt-4o-mini 1 0 7 3"}));
}

}  // namespace
}  // namespace repository
