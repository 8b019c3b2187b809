#pragma once
// The Google Gemini generateContent API. Its key travels in the query string, so every error this
// provider returns has the key's value masked.

#include <memory>
#include <string>
#include <string_view>

#include "platform/httpclient.hpp"
#include "service/llm/provider.hpp"

namespace service::llm {

inline constexpr std::string_view kGeminiDefaultBaseURL =
    "https://generativelanguage.googleapis.com/v1beta/models";

class GeminiProvider : public Provider {
 public:
  GeminiProvider(std::string apiKey, std::string baseURL);

  platform::Result<Generation> Generate(const platform::Context& ctx, std::string_view model,
                                        std::string_view systemPrompt, std::string_view userPrompt) override;
  // streamGenerateContent?alt=sse: each event is a whole response holding the next text and the
  // counts so far.
  platform::Result<Generation> GenerateStream(const platform::Context& ctx, std::string_view model,
                                              std::string_view systemPrompt, std::string_view userPrompt,
                                              const TextSink& onText, TokenUsage& usage) override;
  std::string Name() const override { return "gemini"; }
  // The model goes into the address unescaped: only letters, digits, ".", "_", "-" and ":" pass.
  platform::Status CheckModel(std::string_view model) const override;

 private:
  platform::Result<Generation> Call(const platform::Context& ctx, std::string_view model,
                                    std::string_view systemPrompt, std::string_view userPrompt);
  platform::Result<Generation> Stream(const platform::Context& ctx, std::string_view model,
                                      std::string_view systemPrompt, std::string_view userPrompt,
                                      const TextSink& onText, TokenUsage& usage);
  platform::Error Masked(const platform::Error& err) const;

  std::string apiKey_;
  // Used as given: "<base>/<model>:generateContent?key=<key>",
  // "<base>/<model>:streamGenerateContent?alt=sse&key=<key>".
  std::string baseURL_;
  platform::HttpClient client_;
};

// An empty `baseURL` means the Gemini public API.
std::unique_ptr<GeminiProvider> NewGeminiProvider(std::string apiKey, std::string baseURL);

}  // namespace service::llm
