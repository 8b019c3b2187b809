#include "repository/usage_repository.hpp"

namespace repository {
namespace {

namespace pg = platform::pg;

// The day is the database's, so that every replica counts under the same one.
constexpr std::string_view kAddCall =
    "INSERT INTO generation_usage AS t "
    "(user_id, day, provider, model, calls, failed_calls, prompt_tokens, completion_tokens) "
    "VALUES ($1, (now() AT TIME ZONE 'UTC')::date, $2, $3, 1, $4, $5, $6) "
    "ON CONFLICT (user_id, day, provider, model) DO UPDATE SET "
    "calls = t.calls + EXCLUDED.calls, failed_calls = t.failed_calls + EXCLUDED.failed_calls, "
    "prompt_tokens = t.prompt_tokens + EXCLUDED.prompt_tokens, "
    "completion_tokens = t.completion_tokens + EXCLUDED.completion_tokens";

// $1 the user, $2 how many days back, today being the first.
constexpr std::string_view kRecent =
    "SELECT to_char(day, 'YYYY-MM-DD'), provider, model, calls, failed_calls, prompt_tokens, "
    "completion_tokens "
    "FROM generation_usage "
    "WHERE user_id = $1 AND day > (now() AT TIME ZONE 'UTC')::date - $2::int "
    "ORDER BY day DESC, provider, model";

}  // namespace

platform::Status UsageRepository::Record(const platform::Context& ctx, const platform::Uuid& userID,
                                         const UsageCall& call) {
  auto done =
      db.Exec(ctx, kAddCall,
              {pg::Arg(userID), pg::Arg(call.provider), pg::Arg(call.model), pg::Arg(call.failed ? 1 : 0),
               pg::Arg(call.prompt_tokens), pg::Arg(call.completion_tokens)});
  if (!done.ok()) return done.error();
  return {};
}

platform::Result<std::vector<UsageRow>> UsageRepository::ListRecent(const platform::Context& ctx,
                                                                    const platform::Uuid& userID, int days) {
  auto rows = db.Exec(ctx, kRecent, {pg::Arg(userID), pg::Arg(days)});
  if (!rows.ok()) return rows.error();
  std::vector<UsageRow> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    UsageRow row;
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

}  // namespace repository
