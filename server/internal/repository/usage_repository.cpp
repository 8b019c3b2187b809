/*
 * Keeps each user's daily token counts in `generation_usage` and reads them back for display and
 * for budgets. Record adds a call to today's row in one upsert, so concurrent calls do not lose
 * each other's counts. Record and ListRecent take today from the repository's clock, while
 * TokensOfDay is given its day; all three pass it as text from DayText.
 */
#include "repository/usage_repository.hpp"

#include <fmt/format.h>

namespace repository {
namespace {

namespace pg = platform::pg;

// $7 the day, from the server's clock: the budget check reads the same day.
constexpr std::string_view kAddCall =
    "INSERT INTO generation_usage AS t "
    "(user_id, day, provider, model, calls, failed_calls, prompt_tokens, completion_tokens) "
    "VALUES ($1, $7::date, $2, $3, 1, $4, $5, $6) "
    "ON CONFLICT (user_id, day, provider, model) DO UPDATE SET "
    "calls = t.calls + EXCLUDED.calls, failed_calls = t.failed_calls + EXCLUDED.failed_calls, "
    "prompt_tokens = t.prompt_tokens + EXCLUDED.prompt_tokens, "
    "completion_tokens = t.completion_tokens + EXCLUDED.completion_tokens";

// $1 the user, $2 how many days back, today ($3) being the first.
constexpr std::string_view kRecent =
    "SELECT to_char(day, 'YYYY-MM-DD'), provider, model, calls, failed_calls, prompt_tokens, "
    "completion_tokens "
    "FROM generation_usage "
    "WHERE user_id = $1 AND day > $3::date - $2::int "
    "ORDER BY day DESC, provider, model";

// The primary key leads with (user_id, day): one index range.
constexpr std::string_view kTokensOfDay =
    "SELECT COALESCE(sum(prompt_tokens + completion_tokens), 0)::bigint "
    "FROM generation_usage WHERE user_id = $1 AND day = $2::date";

// YYYY-MM-DD, as the date columns take it.
std::string DayText(std::chrono::sys_days day) {
  // Zero-padded, as in 2024-03-05. The casts give fmt plain numbers to pad.
  std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

platform::Status UsageRepository::Record(const platform::Context& ctx, const platform::Uuid& userID,
                                         const UsageCall& call) {
  // A failed call counts in both `calls` and `failed_calls`, and its tokens are added too. Every
  // run adds again, so repeating a call that did succeed counts it twice.
  auto done =
      db.Exec(ctx, kAddCall,
              {pg::Arg(userID), pg::Arg(call.provider), pg::Arg(call.model), pg::Arg(call.failed ? 1 : 0),
               pg::Arg(call.prompt_tokens), pg::Arg(call.completion_tokens), pg::Arg(DayText(UtcDay(clock_())))});
  if (!done.ok()) return done.error();
  return {};
}

platform::Result<std::vector<UsageRow>> UsageRepository::ListRecent(const platform::Context& ctx,
                                                                    const platform::Uuid& userID, int days) {
  // With `days` = 7 on 2024-03-10 the day must be after 2024-03-03, which leaves the 4th to the
  // 10th. Days without calls have no row.
  auto rows = db.Exec(ctx, kRecent, {pg::Arg(userID), pg::Arg(days), pg::Arg(DayText(UtcDay(clock_())))});
  if (!rows.ok()) return rows.error();
  std::vector<UsageRow> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    UsageRow row;
    // The column numbers follow the SELECT list of kRecent; change both together.
    row.day = std::string(rows->Text(r, 0));
    row.provider = std::string(rows->Text(r, 1));
    row.model = std::string(rows->Text(r, 2));
    row.calls = rows->Int(r, 3);
    row.failed_calls = rows->Int(r, 4);
    row.prompt_tokens = rows->Int(r, 5);
    row.completion_tokens = rows->Int(r, 6);
    out.push_back(std::move(row));
  }
  return out;
}

platform::Result<std::int64_t> UsageRepository::TokensOfDay(const platform::Context& ctx,
                                                           const platform::Uuid& userID, std::chrono::sys_days day) {
  // A sum without GROUP BY returns one row even when nothing matches, and COALESCE makes it 0, so
  // reading row 0 needs no size check.
  auto rows = db.Exec(ctx, kTokensOfDay, {pg::Arg(userID), pg::Arg(DayText(day))});
  if (!rows.ok()) return rows.error();
  return rows->Int(0, 0);
}

}  // namespace repository
