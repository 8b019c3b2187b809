#pragma once
// Tokens spent on reply generation (`generation_usage`): one row per user, UTC day, provider and
// model, whose counts each provider call adds to. The day is this server's UTC day, from a clock
// that tests may set, so that the rows and the daily budgets that read them agree on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/pg/pool.hpp"
#include "platform/uuid.hpp"

namespace repository {

// One provider call as far as its counts came.
struct UsageCall {
  std::string_view provider;
  std::string_view model;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  bool failed = false;
};

// The counts of one user, day, provider and model.
struct UsageRow {
  std::string day;  // YYYY-MM-DD, UTC
  std::string provider;
  std::string model;
  std::int64_t calls = 0;
  std::int64_t failed_calls = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

using UsageClock = std::function<std::chrono::system_clock::time_point()>;

// The UTC day `at` falls on.
inline std::chrono::sys_days UtcDay(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::days>(at);
}

class UsageRepository {
 public:
  explicit UsageRepository(platform::pg::Pool& db, UsageClock clock = std::chrono::system_clock::now)
      : db(db), clock_(std::move(clock)) {}

  // Adds one call to the user's row of today (UTC) for its provider and model, made when missing.
  platform::Status Record(const platform::Context& ctx, const platform::Uuid& userID, const UsageCall& call);
  // The user's rows of the last `days` UTC days, today included: newest day first, then by provider
  // and model.
  platform::Result<std::vector<UsageRow>> ListRecent(const platform::Context& ctx,
                                                     const platform::Uuid& userID, int days);
  // The user's prompt and completion tokens of one UTC day, over every provider and model.
  platform::Result<std::int64_t> TokensOfDay(const platform::Context& ctx, const platform::Uuid& userID,
                                             std::chrono::sys_days day);

  const UsageClock& clock() const { return clock_; }

 private:
  platform::pg::Pool& db;
  UsageClock clock_;
};

}  // namespace repository
