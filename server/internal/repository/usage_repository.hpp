#pragma once
// Tokens spent on reply generation (`generation_usage`): one row per user, UTC day, provider and
// model, whose counts each provider call adds to.

#include <cstdint>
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

class UsageRepository {
 public:
  explicit UsageRepository(platform::pg::Pool& db) : db(db) {}

  // Adds one call to the user's row of today (UTC) for its provider and model, made when missing.
  platform::Status Record(const platform::Context& ctx, const platform::Uuid& userID, const UsageCall& call);
  // The user's rows of the last `days` UTC days, today included: newest day first, then by provider
  // and model.
  platform::Result<std::vector<UsageRow>> ListRecent(const platform::Context& ctx,
                                                     const platform::Uuid& userID, int days);

 private:
  platform::pg::Pool& db;
};

}  // namespace repository
