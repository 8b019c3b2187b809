#pragma once
// One language-model service behind one interface: a prompt pair in, the model's text out, whole
// or streamed as it is written, with the token counts the service reports.
// A provider makes exactly one HTTP request per call; retries and fallback belong to the caller.

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace service::llm {

// Tag of the refusal of a model name that a provider cannot send (Error::Is); nothing is sent then.
inline constexpr std::string_view kErrInvalidModel = "llm: invalid model name";

// Largest answer body read from a model service; a longer one fails the call at once.
inline constexpr std::size_t kMaxAnswerBytes = 4 << 20;
// Most bytes of a body, or of a text taken from one, that an error text quotes.
inline constexpr std::size_t kMaxQuotedBytes = 2048;
// Largest single event of a streamed answer; one event carries a few words, or the final counts.
inline constexpr std::size_t kMaxStreamEventBytes = 256 * 1024;

// Tag of a streamed call ended by its receiver (TextSink returned false).
inline constexpr std::string_view kErrStreamStopped = "llm: stream stopped by the receiver";

// Token counts of one call as the service reported them; zero where it reported none.
struct TokenUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

struct Generation {
  std::string text;  // the model's text, exactly as received (an empty text is not an error)
  TokenUsage usage;
};

// Receives a streamed call's text piece by piece, in order, on the calling fiber (or thread), which
// may wait in it; false ends the call at once.
using TextSink = std::function<bool(std::string_view piece)>;

class Provider {
 public:
  virtual ~Provider() = default;

  // One call answered whole. The context bounds the call; there is no time-out of the provider's own.
  virtual platform::Result<Generation> Generate(const platform::Context& ctx, std::string_view model,
                                                std::string_view systemPrompt,
                                                std::string_view userPrompt) = 0;

  // The same call in the service's streaming form: each piece of text goes to `onText` as it
  // arrives, and the result holds the whole text. `usage` takes the counts as they arrive, so a
  // failed or stopped call still tells what it cost as far as the service said. A malformed event,
  // an event past kMaxStreamEventBytes, an error event or a stream ending early fails the call;
  // the body is bounded by kMaxAnswerBytes over its whole length.
  virtual platform::Result<Generation> GenerateStream(const platform::Context& ctx, std::string_view model,
                                                      std::string_view systemPrompt,
                                                      std::string_view userPrompt, const TextSink& onText,
                                                      TokenUsage& usage) = 0;

  // The text of Generate alone.
  platform::Result<std::string> GenerateReply(const platform::Context& ctx, std::string_view model,
                                              std::string_view systemPrompt, std::string_view userPrompt) {
    auto got = Generate(ctx, model, systemPrompt, userPrompt);
    if (!got.ok()) {
      return got.error();
    }
    return std::move(got->text);
  }
  // The registry name: "openai", "deepseek", "anthropic" or "gemini".
  virtual std::string Name() const = 0;
  // Refuses (kErrInvalidModel) a model name that this provider could not send as it is, before
  // anything is sent; the calls refuse the same names.
  virtual platform::Status CheckModel(std::string_view /*model*/) const { return {}; }
};

// Reading answers, shared by the providers.
namespace detail {

// `text` as an error text quotes it: whole up to kMaxQuotedBytes, else cut there (on a UTF-8
// boundary) and marked, so an answer of megabytes never fills an error or a log line.
inline std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) {
    return std::string(text);
  }
  std::size_t cut = kMaxQuotedBytes;
  // Back to the start of the sequence the cut falls in: at most three continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "... (truncated)";
}

// The first JSON value of `body`; what follows it is ignored, as a streaming decoder would. When
// `fields` is not empty, an object keeps only its members under those keys: the rest is checked
// but costs nothing, for an event read many times a second.
inline platform::Result<nlohmann::json> DecodeFirstValue(const std::string& body,
                                                         std::span<const std::string_view> fields = {}) {
  nlohmann::json doc;
  if (auto st = platform::json::ParseDocument(body, doc, {.first_value_only = true, .top_keys = fields}); !st.ok()) {
    // The parser's text quotes the token it stopped in, which may be most of the body.
    return platform::Error("decode response: " + Quoted(st.error().message()));
  }
  return doc;
}

// `obj[key]` as a list: absent or null is an empty list, any other non-list is a decode error.
inline platform::Result<const nlohmann::json*> ListField(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (obj.is_null()) {
    return &kEmpty;
  }
  if (!obj.is_object()) {
    return platform::Error(std::string("decode response: expected an object holding \"") + key + "\"");
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return &kEmpty;
  }
  if (!it->is_array()) {
    return platform::Error(std::string("decode response: \"") + key + "\" is not a list");
  }
  return &*it;
}

// `obj[key]` as an object: absent or null reads as null, any other non-object is a decode error.
inline platform::Result<const nlohmann::json*> ObjectField(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (obj.is_null()) {
    return &kNull;
  }
  if (!obj.is_object()) {
    return platform::Error(std::string("decode response: expected an object holding \"") + key + "\"");
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return &kNull;
  }
  if (!it->is_object()) {
    return platform::Error(std::string("decode response: \"") + key + "\" is not an object");
  }
  return &*it;
}

// `obj[key]` as a token count: anything but a non-negative integer reads as zero (unknown), since a
// count the service leaves out or garbles must not fail an answer that is otherwise good.
inline std::int64_t CountField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) {
    return 0;
  }
  auto it = obj.find(key);
  if (it == obj.end()) {
    return 0;
  }
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  if (it->is_number_integer()) {
    return std::max<std::int64_t>(0, it->get<std::int64_t>());
  }
  return 0;
}

// The counts of `obj[key]` (an object) under the service's own names; zero for what is missing.
inline TokenUsage UsageField(const nlohmann::json& obj, const char* key, const char* promptKey,
                             const char* completionKey) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) {
    return {};
  }
  return {CountField(*it, promptKey), CountField(*it, completionKey)};
}

// `obj[key]` as a text: absent or null reads as empty, any other non-text is a decode error.
inline platform::Result<std::string> StringField(const nlohmann::json& obj, const char* key) {
  if (obj.is_null()) {
    return std::string();
  }
  if (!obj.is_object()) {
    return platform::Error(std::string("decode response: expected an object holding \"") + key + "\"");
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return platform::Error(std::string("decode response: \"") + key + "\" is not a string");
  }
  return it->get<std::string>();
}

}  // namespace detail
}  // namespace service::llm
