/*
 * Runs the budget against a real database: Spend writes usage rows through the repository, and
 * Check reads them back along with the tier from the subscriptions table. Rows and budget share
 * the clock in World::now, so moving it changes both the day written and the day checked. The
 * tests cover reaching a budget, the change of day and a failing query.
 */
#include "service/generation_budget.hpp"

#include <gtest/gtest.h>

#include <string>

#include "middleware/ratelimit.hpp"
#include "repository/usage_repository.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using platform::Context;
using platform::Uuid;

constexpr std::string_view kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kPaidUser = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr sys_days kDay = 2027y / January / 4d;

// Usage rows and budgets on one clock the test moves, tiers from the subscriptions table.
struct World {
  // kPaidUser alone gets a subscription; kUser has no row and is held to the free budget.
  World() {
    db.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kPaidUser) +
           "', 'active', 'Premium')");
  }

  GenerationBudget Budget(DailyTokenBudgets budgets) {
    return NewGenerationBudget(budgets, usage, [this](const Context& ctx, std::string_view user) -> std::optional<bool> {
      auto tier = middleware::QueryTier(db.pool(), ctx, user);
      if (!tier) return std::nullopt;
      return middleware::IsPaidTier(*tier);
    });
  }

  void Spend(std::string_view user, std::string_view model, std::int64_t prompt, std::int64_t completion) {
    ASSERT_TRUE(usage.Record(Context::Background(), *Uuid::Parse(user), {"openai", model, prompt, completion, false}).ok());
  }

  // The order of the members matters: `usage` is built from the pool of `db`, so `db` must come
  // first and is destroyed last.
  testing::TestDb db;
  // Ten seconds before midnight UTC, which is the retry_after of 10 s expected below.
  system_clock::time_point now = kDay + 23h + 59min + 50s;
  repository::UsageRepository usage{db.pool(), [this] { return now; }};
};

TEST(GenerationBudgetDb, RefusesOnceUsedAndAllowsAgainAfterUtcMidnight) {
  World w;
  GenerationBudget budget = w.Budget({.free = 100, .paid = 1000});
  // 60 + 30 = 90 tokens, still below 100; the 5 + 5 that follow reach it exactly, and reaching is
  // enough for a refusal.
  w.Spend(kUser, "gpt-4o-mini", 60, 30);
  EXPECT_FALSE(budget.Check(Context::Background(), kUser));
  w.Spend(kUser, "gpt-4o", 5, 5);  // another model, the same day's budget
  auto refusal = budget.Check(Context::Background(), kUser);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->budget, 100);
  EXPECT_EQ(refusal->retry_after, 10s);
  // A paid caller's larger budget is not reached by the same spending.
  w.Spend(kPaidUser, "gpt-4o-mini", 600, 300);
  // 900 tokens are past the lowest budget of 100, so the tier is read and the paid budget of 1000
  // decides. The next 100 tokens reach that one.
  EXPECT_FALSE(budget.Check(Context::Background(), kPaidUser));
  w.Spend(kPaidUser, "gpt-4o-mini", 100, 0);
  ASSERT_TRUE(budget.Check(Context::Background(), kPaidUser));
  EXPECT_EQ(budget.Check(Context::Background(), kPaidUser)->budget, 1000);

  // Yesterday's rows stay in the table; they stop counting because the day asked for has changed.
  w.now = kDay + 24h + 5s;
  EXPECT_FALSE(budget.Check(Context::Background(), kUser));
  w.Spend(kUser, "gpt-4o-mini", 99, 1);
  EXPECT_TRUE(budget.Check(Context::Background(), kUser));
  // The rows carry the day of the clock that the budget read.
  EXPECT_EQ(w.db.Value("SELECT string_agg(to_char(day, 'YYYY-MM-DD') || ' ' || model || ' ' || calls, ', ' "
                       "ORDER BY day, model) FROM generation_usage WHERE user_id = '" +
                       std::string(kUser) + "'"),
            "2027-01-04 gpt-4o 1, 2027-01-04 gpt-4o-mini 1, 2027-01-05 gpt-4o-mini 1");
}

TEST(GenerationBudgetDb, AFailedReadLetsTheGenerationGoAhead) {
  World w;
  GenerationBudget budget = w.Budget({.free = 10});
  w.Spend(kUser, "gpt-4o-mini", 10, 10);
  // The user is refused while the table can be read, so the permission after the rename comes from
  // the failed query and not from low usage.
  ASSERT_TRUE(budget.Check(Context::Background(), kUser));
  testsupport::LogCapture logs("Daily token budget of user");
  w.db.Sql("ALTER TABLE generation_usage RENAME TO generation_usage_gone");
  EXPECT_FALSE(budget.Check(Context::Background(), kUser));
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace service
