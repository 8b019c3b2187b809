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

  platform::Result<Generation> Generate(const platform::Context& ctx, std::string_view model,
                                        std::string_view systemPrompt, std::string_view userPrompt) override;
  // Reads the Messages event stream: ping and unknown events are skipped, an error event fails the
  // call with its message, and the stream must reach message_stop.
  platform::Result<Generation> GenerateStream(const platform::Context& ctx, std::string_view model,
                                              std::string_view systemPrompt, std::string_view userPrompt,
                                              const TextSink& onText, TokenUsage& usage) override;
  std::string Name() const override { return "anthropic"; }

 private:
  platform::HttpRequest Request(std::string_view model, std::string_view systemPrompt,
                                std::string_view userPrompt, bool stream) const;

  std::string apiKey_;
  std::string baseURL_;  // used as given: "<base>/messages"
  platform::HttpClient client_;
};

// An empty `baseURL` means the Anthropic public API.
std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string apiKey, std::string baseURL);

}  // namespace service::llm
