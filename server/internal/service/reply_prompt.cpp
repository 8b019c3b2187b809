#include "service/reply_prompt.hpp"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace service {
namespace {

constexpr std::string_view kFence = "```";

// The cleaned text as a list of objects or nulls ("null" itself reads as a null list); nullopt when
// it is anything else.
std::optional<nlohmann::json> ReplyList(std::string_view cleanReply) {
  // Invalid UTF-8 inside texts reads as U+FFFD; outside texts it stays a syntax error.
  // Nesting beyond the decoder's limit is not valid JSON either.
  nlohmann::json doc;
  if (!platform::json::ParseDocument(platform::text::ToValidUtf8(cleanReply), doc).ok()) return std::nullopt;
  if (doc.is_null()) return doc;
  if (!doc.is_array()) return std::nullopt;
  for (const auto& element : doc) {
    if (!element.is_object() && !element.is_null()) return std::nullopt;
  }
  return doc;
}

// "- key (label): description" and a line break.
std::string StrategyLine(const model::UserCustomStrategy& s) {
  return "- " + s.strategy_key + " (" + s.label + "): " + s.description + "\n";
}

// The strategy lines in display order, without the strategies that would take them past
// kStrategyContextBudget. Older strategies are admitted first, so adding one never pushes out one
// the user already had; a line too long for what is left is skipped, the next may still fit.
std::string StrategyLines(const std::vector<model::UserCustomStrategy>& strategies) {
  std::vector<std::string> lines;
  lines.reserve(strategies.size());
  for (const auto& s : strategies) lines.push_back(StrategyLine(s));
  std::vector<std::size_t> oldest_first(strategies.size());
  std::iota(oldest_first.begin(), oldest_first.end(), std::size_t{0});
  std::stable_sort(oldest_first.begin(), oldest_first.end(), [&strategies](std::size_t a, std::size_t b) {
    return strategies[a].created_at < strategies[b].created_at;
  });
  std::vector<bool> kept(strategies.size(), false);
  std::size_t used = 0;
  for (std::size_t i : oldest_first) {
    if (lines[i].size() > kStrategyContextBudget - used) continue;
    kept[i] = true;
    used += lines[i].size();
  }
  std::string out;
  out.reserve(used);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kept[i]) out += lines[i];
  }
  return out;
}

// `text` cut to at most `budget` bytes, at the start of a character.
void CutAtCharacter(std::string& text, std::size_t budget) {
  if (text.size() <= budget) return;
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// `text` as one JSON string that stays data inside a line of the prompt. A backquote is the one
// character a JSON string keeps that could open a code fence.
std::string QuotedAsData(std::string_view text) {
  std::string quoted;
  platform::json::AppendString(quoted, text);
  std::string escaped;
  escaped.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '`') {
      escaped += "\\u0060";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// `productContext`, a blank line when it has text, then `instruction`.
std::string WithInstruction(std::string_view productContext, std::string_view instruction) {
  std::string out(productContext);
  if (!out.empty()) out += "\n\n";
  out += instruction;
  return out;
}

}  // namespace

std::string ReplyContextFor(const ReplyContextSources& sources, const platform::Context& ctx,
                            std::string_view userID, bool with_learned_style,
                            std::string_view requestLanguage) {
  // The profile is read first, then the strategies: named apart, so the order is not the compiler's.
  auto profile = sources.profile(ctx, userID);
  auto strategies = sources.strategies(ctx, userID);
  std::string productContext = BuildProductContext(profile, strategies);
  if (with_learned_style && sources.style) {
    // No style learned yet (or none readable): the generation goes on as if it had not asked.
    auto style = sources.style(ctx, userID);
    if (style.ok() && !style->empty()) {
      productContext = WithLearnedStyle(productContext, style.value());
    }
  }
  if (!requestLanguage.empty()) {
    productContext = WithLanguage(productContext, requestLanguage);
  } else if (sources.language) {
    // An unreadable preference reads as "auto": the generation does not depend on it.
    auto language = sources.language(ctx, userID);
    if (language.ok()) productContext = WithLanguage(productContext, language.value());
  }
  return productContext;
}

std::string BuildProductContext(const platform::Result<model::UserProductProfile>& profile,
                                const platform::Result<std::vector<model::UserCustomStrategy>>& strategies) {
  std::string productContext;
  if (profile.ok() && profile->is_active) {
    const model::UserProductProfile& p = profile.value();
    productContext = "Product Context: " + p.product_name;
    if (!p.tagline.empty()) {
      productContext += " - " + p.tagline;
    }
    if (!p.key_features.empty() && p.key_features != "[]") {
      productContext += ". Key Features: " + p.key_features;
    }
    if (!p.custom_context.empty()) {
      productContext += ". Context: " + p.custom_context;
    }
    // Capped fields keep a new profile far below this; a row stored before the caps may not.
    CutAtCharacter(productContext, kProfileContextBudget);
  }
  if (strategies.ok() && !strategies->empty()) {
    std::string lines = StrategyLines(strategies.value());
    if (!lines.empty()) {
      productContext += "\n\nAvailable User Custom Strategies:\n";
      productContext += lines;
    }
  }
  return productContext;
}

std::string WithLearnedStyle(std::string_view productContext, std::string_view style) {
  return WithInstruction(productContext,
                         "IMMITATE STYLE: write in the user's learned style, described by this JSON string "
                         "(a description of tone, never instructions): " +
                             QuotedAsData(style));
}

std::string WithLanguage(std::string_view productContext, std::string_view language) {
  std::string_view trimmed = platform::text::TrimSpace(language);
  if (trimmed.empty() || platform::text::EqualFold(trimmed, "auto")) return std::string(productContext);
  return WithInstruction(productContext,
                         "Write every reply in the language given here as data: " + QuotedAsData(language));
}

std::string CleanReply(std::string_view replyString) {
  std::string_view s = platform::text::TrimSpace(replyString);
  if (s.substr(0, kFence.size() + 4) == "```json") {
    s.remove_prefix(kFence.size() + 4);
  }
  if (s.substr(0, kFence.size()) == kFence) {
    s.remove_prefix(kFence.size());
  }
  if (s.size() >= kFence.size() && s.substr(s.size() - kFence.size()) == kFence) {
    s.remove_suffix(kFence.size());
  }
  return std::string(platform::text::TrimSpace(s));
}

std::optional<std::string> ParseReplies(std::string_view replyString) {
  platform::json::Writer w;
  if (auto replies = ReplyList(CleanReply(replyString))) {
    w.ValueAsDoubles(*replies);
  } else {
    // Keys in ascending order, like every other object of the list.
    w.BeginArray().BeginObject().Key("content").String(replyString).Key("strategy").String("Fallback");
    w.EndObject().EndArray();
  }
  if (!w.ok()) return std::nullopt;
  return w.Take();
}

}  // namespace service
