/*
 * Checks the budget decision without a database: World supplies the token read, the tier read and
 * the clock as functions over its own fields. A test sets those fields, calls Check and compares
 * the refusal. The read counters show how far Check went, which matters because it is meant to
 * skip the tier, or both reads, when the answer is already settled.
 */
#include "service/generation_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using platform::Context;

constexpr std::string_view kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr sys_days kDay = 2027y / January / 4d;

// A caller's tokens by day, a tier, and a clock the test moves; each read is counted.
struct World {
  std::map<sys_days, std::int64_t> tokens;
  // No value stands for a tier that could not be read.
  std::optional<bool> paid = false;
  // When set, the token read fails with this text, whatever `tokens` holds.
  std::optional<std::string> tokens_error;
  system_clock::time_point now = kDay + 12h;
  int token_reads = 0;
  int tier_reads = 0;

  // The functions refer to this World, so a test may change tokens, tier or time after building
  // the budget, but the World must outlive it.
  GenerationBudget Budget(DailyTokenBudgets budgets) {
    auto read = [this](const Context&, std::string_view user, sys_days day) -> platform::Result<std::int64_t> {
      ++token_reads;
      EXPECT_EQ(user, kUser);
      if (tokens_error) return platform::Error(*tokens_error);
      auto it = tokens.find(day);
      // A day without an entry has no usage, which is how the day after kDay starts at zero.
      return it == tokens.end() ? 0 : it->second;
    };
    auto tier = [this](const Context&, std::string_view user) {
      ++tier_reads;
      EXPECT_EQ(user, kUser);
      return paid;
    };
    return GenerationBudget(budgets, read, tier, [this] { return now; });
  }

  std::optional<BudgetRefusal> Check(const GenerationBudget& budget) {
    return budget.Check(Context::Background(), kUser);
  }
};

// The huge usage would be refused under an ordinary budget, so permission here comes from there
// being none.
TEST(GenerationBudget, WithoutBudgetsNothingIsRead) {
  World w;
  w.tokens[kDay] = 1'000'000'000;
  GenerationBudget budget = w.Budget({});
  EXPECT_FALSE(budget.any());
  EXPECT_FALSE(w.Check(budget));
  EXPECT_EQ(w.token_reads, 0);
  EXPECT_EQ(w.tier_reads, 0);
}

// Each tier has its own budget; a tier without one is never refused. The tier is asked only once the
// tokens reach the lowest budget, and not at all when both budgets are the same.
TEST(GenerationBudget, EachTierItsOwnBudget) {
  struct Case {
    const char* name;
    DailyTokenBudgets budgets;
    bool paid;
    std::int64_t used;
    std::optional<std::int64_t> refused_at;  // the budget named in the refusal; none: allowed
    int tier_reads;
  };
  // The last column tells where Check stopped. At 999 of 1000 it is below the lowest budget and
  // asks no tier; at 1000 it must ask. With 100 and 1000, a paid user at 999 is past the lowest
  // budget, so the tier is read, and is then allowed by the paid one. Equal budgets refuse without
  // a tier read.
  const Case cases[] = {
      {"free below", {.free = 1000}, false, 999, std::nullopt, 0},
      {"free reached", {.free = 1000}, false, 1000, 1000, 1},
      {"free past", {.free = 1000}, false, 5000, 1000, 1},
      {"paid without a budget", {.free = 1000}, true, 5000, std::nullopt, 1},
      {"free without a budget", {.paid = 1000}, false, 5000, std::nullopt, 1},
      {"paid reached", {.paid = 1000}, true, 1000, 1000, 1},
      {"both, free reached", {.free = 100, .paid = 1000}, false, 100, 100, 1},
      {"both, paid below its own", {.free = 100, .paid = 1000}, true, 999, std::nullopt, 1},
      {"both, paid reached", {.free = 100, .paid = 1000}, true, 1000, 1000, 1},
      {"both below the lowest", {.free = 100, .paid = 1000}, true, 99, std::nullopt, 0},
      {"the same budget", {.free = 500, .paid = 500}, true, 500, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.paid = c.paid;
    w.tokens[kDay] = c.used;
    // Large enough to exceed each budget in the table, so reading the wrong day would turn the
    // allowed cases into refusals.
    w.tokens[kDay - days(1)] = 1'000'000;  // yesterday does not count
    GenerationBudget budget = w.Budget(c.budgets);
    auto refusal = w.Check(budget);
    ASSERT_EQ(refusal.has_value(), c.refused_at.has_value());
    if (refusal) EXPECT_EQ(refusal->budget, *c.refused_at);
    EXPECT_EQ(w.token_reads, 1);
    EXPECT_EQ(w.tier_reads, c.tier_reads);
  }
}

TEST(GenerationBudget, RetryAfterRunsToTheNextUtcMidnight) {
  struct Case {
    system_clock::duration into_day;
    seconds retry_after;
  };
  // The wait is the rest of the day in whole seconds, rounded up: 1.001 s into the day leaves
  // 86398.999 s, given as 86399.
  const Case cases[] = {
      {0s, 86400s},
      {12h, 43200s},
      {23h + 59min + 59s, 1s},
      {23h + 59min + 59s + 900ms, 1s},  // a part of a second rounds up
      {23h + 59min + 58s + 100ms, 2s},
      {1s + 1ms, 86399s},
  };
  for (const Case& c : cases) {
    World w;
    w.now = kDay + c.into_day;
    w.tokens[kDay] = 10;
    GenerationBudget budget = w.Budget({.free = 10});
    auto refusal = w.Check(budget);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->retry_after, c.retry_after) << c.into_day.count();
  }
}

TEST(GenerationBudget, ANewUtcDayStartsAfresh) {
  World w;
  w.tokens[kDay] = 20000;
  GenerationBudget budget = w.Budget({.free = 20000});
  w.now = kDay + 23h + 59min + 59s;
  auto refusal = w.Check(budget);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->retry_after, 1s);
  // Exactly midnight already belongs to the new day, so the 20000 tokens filed under kDay are no
  // longer looked up.
  w.now = kDay + 24h;
  EXPECT_FALSE(w.Check(budget));
  // The new day's own tokens count from zero.
  w.tokens[kDay + days(1)] = 20000;
  EXPECT_TRUE(w.Check(budget));
}

TEST(GenerationBudget, ABudgetThatCannotBeReadLetsTheGenerationGoAhead) {
  testsupport::LogCapture logs("Daily token budget");
  World w;
  w.tokens[kDay] = 20000;
  w.tokens_error = "connection refused";
  GenerationBudget budget = w.Budget({.free = 100, .paid = 200});
  EXPECT_FALSE(w.Check(budget));
  // The failed token read ends the check before the tier is asked.
  EXPECT_EQ(w.tier_reads, 0);

  w.tokens_error.reset();
  // With the token read working again, 20000 is past the lowest budget of 100, so this time the
  // check gets as far as the tier and stops there.
  w.paid.reset();  // the tier query failed
  EXPECT_FALSE(w.Check(budget));
  // One line for each failed check, in order, with the reason at the end: the error text of the
  // token read, then the unknown tier.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "Daily token budget of user " + std::string(kUser) +
                    " not checked, generating anyway: connection refused",
                "Daily token budget of user " + std::string(kUser) + " not checked, generating anyway: tier unknown"}));
}

TEST(GenerationBudget, TheRefusalNamesTheBudget) {
  EXPECT_EQ(BudgetRefusalMessage(20000), "Daily token budget of 20000 tokens used up");
}

}  // namespace
}  // namespace service
