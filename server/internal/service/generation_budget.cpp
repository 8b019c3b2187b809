/*
 * Decides whether a user may still generate today, from cheap checks to costly ones: is there a
 * budget at all, how many tokens are used, and only then which tier the user has. Each failed read
 * ends in a log line and permission to go on. The token, tier and clock sources are functions
 * passed in; NewGenerationBudget ties the first and last to the usage repository.
 */
#include "service/generation_budget.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "repository/usage_repository.hpp"

namespace service {

std::string BudgetRefusalMessage(std::int64_t budget) {
  return fmt::format("Daily token budget of {} tokens used up", budget);
}

GenerationBudget::GenerationBudget(DailyTokenBudgets budgets, TokensOfDay tokens, PaidTier paid, Clock clock)
    : budgets_(budgets), tokens_(std::move(tokens)), paid_(std::move(paid)), clock_(std::move(clock)) {}

std::optional<BudgetRefusal> GenerationBudget::Check(const platform::Context& ctx, std::string_view userID) const {
  if (!any()) return std::nullopt;
  const auto now = clock_();
  const auto today = std::chrono::floor<std::chrono::days>(now);
  auto used = tokens_(ctx, userID, today);
  if (!used.ok()) {
    platform::log::Printf("Daily token budget of user {} not checked, generating anyway: {}", userID,
                          used.error().message());
    return std::nullopt;
  }
  // Below every budget there is, the tier does not matter.
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  // A tier without a budget counts as the largest number, so with 1000 for free and none for paid
  // the lowest is 1000.
  const std::int64_t lowest = std::min(budgets_.free.value_or(kNone), budgets_.paid.value_or(kNone));
  if (used.value() < lowest) return std::nullopt;
  std::optional<std::int64_t> budget = BudgetOf(ctx, userID);
  if (!budget || used.value() < *budget) return std::nullopt;
  // Rounded up so that a caller who waits this long is past midnight: 1.9 s left becomes 2 s.
  auto untilMidnight = std::chrono::ceil<std::chrono::seconds>(today + std::chrono::days(1) - now);
  return BudgetRefusal{*budget, std::max(untilMidnight, std::chrono::seconds(1))};
}

std::optional<std::int64_t> GenerationBudget::BudgetOf(const platform::Context& ctx, std::string_view userID) const {
  // Equal budgets, both absent included, give the same answer for each tier, which saves the tier
  // read.
  if (budgets_.free == budgets_.paid) return budgets_.free;
  std::optional<bool> paid = paid_ ? paid_(ctx, userID) : std::nullopt;
  if (!paid) {
    platform::log::Printf("Daily token budget of user {} not checked, generating anyway: tier unknown", userID);
    return std::nullopt;
  }
  return *paid ? budgets_.paid : budgets_.free;
}

GenerationBudget NewGenerationBudget(DailyTokenBudgets budgets, repository::UsageRepository& usage,
                                     GenerationBudget::PaidTier paid) {
  // Holds `usage` by reference, so the repository must outlive the returned budget.
  auto tokens = [&usage](const platform::Context& ctx, std::string_view userID,
                         std::chrono::sys_days day) -> platform::Result<std::int64_t> {
    auto user = platform::Uuid::Parse(userID);
    if (!user) return platform::Error("invalid user id");
    return usage.TokensOfDay(ctx, *user, day);
  };
  return GenerationBudget(budgets, std::move(tokens), std::move(paid), usage.clock());
}

}  // namespace service
