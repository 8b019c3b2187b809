/*
 * Answers the caller's usage request: it reads the number of days, takes the user id from the
 * request context, lists that user's rows and writes them as a JSON array inside the success
 * envelope. Each step that fails sends its own error and ends the request.
 */
#include "handler/usage_handler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "handler/common.hpp"
#include "platform/json/writer.hpp"
#include "platform/uuid.hpp"

namespace handler {
namespace {

// The `days` parameter: absent or empty is the default; anything but a whole number in range is none.
std::optional<int> UsageDays(std::string_view text) {
  if (text.empty()) return kDefaultUsageDays;
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  // from_chars stops at the first character that is no digit, so "7d" yields 7 but is refused
  // because the end was not reached. A number too large for int sets ec, and 0 and 91 fail the
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxUsageDays) {
    return std::nullopt;
  }
  return days;
}

std::string UsageJson(const std::vector<repository::UsageRow>& rows) {
  platform::json::Writer out;
  out.BeginArray();
  for (const auto& row : rows) {
    out.BeginObject()
        .Key("day")
        .String(row.day)
        .Key("provider")
        .String(row.provider)
        .Key("model")
        .String(row.model)
        .Key("calls")
        .Int(row.calls)
        .Key("failed_calls")
        .Int(row.failed_calls)
        .Key("prompt_tokens")
        .Int(row.prompt_tokens)
        .Key("completion_tokens")
        .Int(row.completion_tokens)
        .EndObject();
  }
  out.EndArray();
  return out.Take();
}

}  // namespace

void UsageHandler::GetUsage(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Checked before the caller, so a request wrong in both gets the 400.
  auto days = UsageDays(r.Query("days"));
  if (!days) {
    SendError(w, 400, 4001, fmt::format("days must be a whole number from 1 to {}", kMaxUsageDays));
    return;
  }
  auto caller = platform::Uuid::Parse(r.ctx.user_id());
  if (!caller) {
    SendError(w, 401, 4010, "Invalid user ID");
    return;
  }
  auto rows = repo.ListRecent(r.ctx, *caller, *days);
  if (!rows.ok()) {
    SendError(w, 500, 5001, "Failed to read usage");
    return;
  }
  SendSuccess(w, UsageJson(rows.value()));
}

}  // namespace handler
