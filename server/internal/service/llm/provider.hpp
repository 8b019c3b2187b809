#pragma once
// One language-model service behind one interface: a prompt pair in, the model's text out.
// A provider makes exactly one HTTP request per call; retries and fallback belong to the caller.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace service::llm {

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
};

// Reading answers, shared by the providers.
namespace detail {

// The first JSON value of `body`; what follows it is ignored, as a streaming decoder would.
inline platform::Result<nlohmann::json> DecodeFirstValue(const std::string& body) {
  nlohmann::json doc;
  if (auto st = platform::json::ParseDocument(body, doc, {.first_value_only = true}); !st.ok()) {
    return platform::Error("decode response: " + st.error().message());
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
