#pragma once
// One language-model service behind one interface: a prompt pair in, the model's text out.
// A provider makes exactly one HTTP request per call; retries and fallback belong to the caller.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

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

class Provider {
 public:
  virtual ~Provider() = default;

  // The model's text, exactly as received (an empty text is not an error). The context bounds the
  // call; there is no time-out of the provider's own.
  virtual platform::Result<std::string> GenerateReply(const platform::Context& ctx, std::string_view model,
                                                      std::string_view systemPrompt,
                                                      std::string_view userPrompt) = 0;
  // The registry name: "openai", "deepseek", "anthropic" or "gemini".
  virtual std::string Name() const = 0;
  // Refuses (kErrInvalidModel) a model name that this provider could not send as it is, before
  // anything is sent; GenerateReply refuses the same names.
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

// The first JSON value of `body`; what follows it is ignored, as a streaming decoder would.
inline platform::Result<nlohmann::json> DecodeFirstValue(const std::string& body) {
  nlohmann::json doc;
  if (auto st = platform::json::ParseDocument(body, doc, {.first_value_only = true}); !st.ok()) {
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
