#pragma once
// What a reply generation sends besides the tweet, and what it makes of the model's answer: the
// caller's profile, strategies and learned style joined into the prompt's context text, and the
// answer cleaned into a list of replies.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace service {

// Bytes of the context text a generation sends: the profile part is cut at its budget; strategies
// whose lines would pass theirs are left out, the newest first.
inline constexpr std::size_t kProfileContextBudget = 64 * 1024;
inline constexpr std::size_t kStrategyContextBudget = 16 * 1024;

// Where the caller's account data comes from (the account services in production).
struct ReplyContextSources {
  using Profile = std::function<platform::Result<model::UserProductProfile>(const platform::Context&,
                                                                            std::string_view userID)>;
  using Strategies = std::function<platform::Result<std::vector<model::UserCustomStrategy>>(
      const platform::Context&, std::string_view userID)>;
  // The caller's learned style description; an error when none was learned.
  using Style = std::function<platform::Result<std::string>(const platform::Context&, std::string_view userID)>;
  // The caller's `language_preference`.
  using Language =
      std::function<platform::Result<std::string>(const platform::Context&, std::string_view userID)>;

  Profile profile;
  Strategies strategies;
  Style style;        // unset where styles are not learned
  Language language;  // unset: replies follow the tweet's language, as the model sees fit
};

// The caller's context text for the reply prompt. Reads the profile, then the strategies, then (when
// `with_learned_style` and a style source is set) the learned style, then (when `requestLanguage` is
// empty and a language source is set) the caller's language preference; a failed or empty read
// contributes nothing. A non-empty `requestLanguage` stands in for the preference.
std::string ReplyContextFor(const ReplyContextSources& sources, const platform::Context& ctx,
                            std::string_view userID, bool with_learned_style,
                            std::string_view requestLanguage = {});

// The product and strategy part of the reply prompt; a failed lookup contributes nothing.
std::string BuildProductContext(const platform::Result<model::UserProductProfile>& profile,
                                const platform::Result<std::vector<model::UserCustomStrategy>>& strategies);

// `productContext` with the "IMMITATE STYLE" instruction that the reply prompt tells the model to
// follow, after a blank line. The style is quoted as one JSON string (quotes, line breaks, markup and
// backquotes escaped), so whatever it says stays data inside that one line.
std::string WithLearnedStyle(std::string_view productContext, std::string_view style);

// `productContext` with the instruction to write every reply in `language`, after a blank line, the
// language quoted as one JSON string as WithLearnedStyle quotes the style. "auto" (in any case) and
// an empty or blank language leave the context as it is.
std::string WithLanguage(std::string_view productContext, std::string_view language);

// The model's text without surrounding white space and without one code fence around it.
std::string CleanReply(std::string_view replyString);

// The model's whole answer as the encoded list of replies: the cleaned text when it is a JSON list of
// objects (or nulls), re-encoded with keys ascending and numbers as doubles; otherwise one "Fallback"
// reply holding the raw text. Empty when the list cannot be encoded.
std::optional<std::string> ParseReplies(std::string_view replyString);

}  // namespace service
