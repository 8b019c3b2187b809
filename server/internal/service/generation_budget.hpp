#pragma once
// Daily token budgets of reply generation per subscription tier: a caller whose prompt and
// completion tokens of the current UTC day have reached the tier's budget is refused until the next
// UTC midnight. The usage rows are the truth, so a budget holds across every server on the database.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace repository {
class UsageRepository;
}

namespace service {

// Tokens a day per tier; none: no budget.
struct DailyTokenBudgets {
  std::optional<std::int64_t> free;  // GENERATION_DAILY_TOKENS_FREE: every tier but the paid ones
  std::optional<std::int64_t> paid;  // GENERATION_DAILY_TOKENS_PAID: "Pro" and "Premium"
};

struct BudgetRefusal {
  std::int64_t budget = 0;            // the caller's tier's tokens a day
  std::chrono::seconds retry_after{};  // until the next UTC midnight, at least 1 s
};

// "Daily token budget of 20000 tokens used up".
std::string BudgetRefusalMessage(std::int64_t budget);

class GenerationBudget {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The caller's prompt and completion tokens of one UTC day, over all providers and models.
  using TokensOfDay = std::function<platform::Result<std::int64_t>(const platform::Context&, std::string_view userID,
                                                                   std::chrono::sys_days day)>;
  // Whether the caller's tier is a paid one; nullopt when it cannot be read.
  using PaidTier = std::function<std::optional<bool>(const platform::Context&, std::string_view userID)>;

  GenerationBudget(DailyTokenBudgets budgets, TokensOfDay tokens, PaidTier paid,
                   Clock clock = std::chrono::system_clock::now);

  // The refusal of a caller who has used up the day's budget, else nullopt. A budget that cannot be
  // read lets the generation go ahead, and says so in the log. Without any budget, reads nothing.
  std::optional<BudgetRefusal> Check(const platform::Context& ctx, std::string_view userID) const;

  bool any() const { return budgets_.free || budgets_.paid; }

 private:
  // The budget of the caller's tier, once `used` has reached the lowest one; nullopt: none applies
  // or the tier cannot be read.
  std::optional<std::int64_t> BudgetOf(const platform::Context& ctx, std::string_view userID) const;

  DailyTokenBudgets budgets_;
  TokensOfDay tokens_;
  PaidTier paid_;
  Clock clock_;
};

// Budgets read from `usage`, on its clock, so that the day checked is the day its rows are written
// under.
GenerationBudget NewGenerationBudget(DailyTokenBudgets budgets, repository::UsageRepository& usage,
                                     GenerationBudget::PaidTier paid);

}  // namespace service
