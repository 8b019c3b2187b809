/*
 * Decides whether a request's text may go on to the database, and answers 400 when it may not.
 * CheckBody and CheckQuery share Check, and both return a message for the client or nullopt.
 * Refused sends that message and tells the handler to stop.
 */
#include "handler/limits.hpp"

#include <fmt/format.h>

#include "handler/common.hpp"
#include "platform/text.hpp"

namespace handler::limits {
namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    platform::text::Rune r = platform::text::DecodeRune(s);
    // U+FFFD written out takes three bytes; a one-byte U+FFFD is an invalid byte.
    if (r.code_point == platform::text::kReplacement && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// NUL is looked for first, so it wins over length. A cap of 0 means uncapped, not that only empty
// text fits. With a cap of 2, a text of two 2-byte characters has 4 bytes, so it is counted, gives
// 2 and passes.
std::optional<std::string> Check(const TextField& field) {
  if (field.value.find('\0') != std::string_view::npos) {
    return fmt::format("{} must not contain NUL characters", field.name);
  }
  // A value no longer in bytes than the cap fits without counting.
  if (field.max_chars != kColumnLimit && field.value.size() > field.max_chars &&
      platform::text::CountRunes(field.value) > field.max_chars) {
    return fmt::format("{} must be at most {} characters", field.name, field.max_chars);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckBody(std::initializer_list<TextField> fields) {
  for (const TextField& field : fields) {
    if (auto refusal = Check(field)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> CheckQuery(const TextField& field) {
  if (auto refusal = Check(field)) return refusal;
  if (!ValidUtf8(field.value)) return fmt::format("{} must be valid UTF-8", field.name);
  return std::nullopt;
}

bool Refused(platform::http::ResponseWriter& w, const std::optional<std::string>& refusal) {
  if (!refusal) return false;
  SendError(w, 400, 4001, *refusal);
  return true;
}

}  // namespace handler::limits
