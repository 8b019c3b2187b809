/*
 * Declares a Provider that keeps its key, base URL and HTTP client for its whole life and differs
 * from its siblings by its own headers and body layout.
 */
#pragma once
// The Anthropic Messages API.

#include <memory>
#include <string>
#include <string_view>

#include "platform/httpclient.hpp"
#include "service/llm/provider.hpp"

namespace service::llm {

// Includes the version segment, so a custom base must bring its own; "/messages" is all that gets
// appended.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com/v1";

class AnthropicProvider : public Provider {
 public:
  AnthropicProvider(std::string apiKey, std::string baseURL);

  platform::Result<std::string> GenerateReply(const platform::Context& ctx, std::string_view model,
                                              std::string_view systemPrompt,
                                              std::string_view userPrompt) override;
  std::string Name() const override { return "anthropic"; }

 private:
  std::string apiKey_;
  std::string baseURL_;  // used as given: "<base>/messages"
  platform::HttpClient client_;
};

// An empty `baseURL` means the Anthropic public API.
std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string apiKey, std::string baseURL);

}  // namespace service::llm
