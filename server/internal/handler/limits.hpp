#pragma once
// Caps on the texts a request hands the server, and the refusal of text the database cannot keep as
// sent. Texts that land in a `text` or `jsonb` column have a cap of ours; a `varchar(n)` column keeps
// its own limit (the insert fails as it always did), so those fields are only checked for NUL.
//
// Lengths count characters: Unicode code points, as PostgreSQL counts them for varchar(n). A byte
// that is not valid UTF-8 counts as one character.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace handler::limits {

inline constexpr std::size_t kEmail = 320;
inline constexpr std::size_t kIdentityLabel = 500;
inline constexpr std::size_t kLanguagePreference = 64;
// A model name is part of the key of the caller's usage rows; real ones are a few dozen characters.
inline constexpr std::size_t kModelName = 200;
// Descriptions, prompt templates, few-shot examples and the product profile's texts.
inline constexpr std::size_t kLongText = 4000;
inline constexpr std::size_t kReplyContent = 4000;
inline constexpr std::size_t kSearchKeyword = 256;
// author_handle is varchar(255): a longer handle matches nothing.
inline constexpr std::size_t kSearchHandle = 255;

// No cap of ours: the column has its own limit.
inline constexpr std::size_t kColumnLimit = 0;

// One text of a request: the name the client knows it by, its value, and its cap in characters.
struct TextField {
  std::string_view name;
  std::string_view value;
  std::size_t max_chars = kColumnLimit;
};

// Why the first refused field of a body is refused: "<name> must not contain NUL characters" (the
// database would keep the text cut at the NUL) or "<name> must be at most <n> characters".
// nullopt when every field may be stored.
std::optional<std::string> CheckBody(std::initializer_list<TextField> fields);

// As CheckBody for one query parameter, which is also refused when it is not valid UTF-8
// ("<name> must be valid UTF-8").
std::optional<std::string> CheckQuery(const TextField& field);

// Answers 400, code 4001, with `refusal` and returns true when there is one.
bool Refused(platform::http::ResponseWriter& w, const std::optional<std::string>& refusal);

}  // namespace handler::limits
