#pragma once
// The OpenAI Chat Completions protocol, spoken by OpenAI itself and by DeepSeek's compatible API.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient.hpp"
#include "service/llm/provider.hpp"

namespace service::llm {

inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";

struct ChatMessage {
  std::string role;
  std::string content;  // omitted from the request when empty
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
};

struct ChatCompletionResponse {
  std::vector<ChatMessage> choices;  // the message of each choice, in order
  TokenUsage usage;                  // "usage": prompt_tokens, completion_tokens
};

// What a streamed completion delivered: the first choice's content, whether any chunk held a
// choice, and the counts of the final chunk.
struct ChatCompletionStream {
  std::string content;
  bool any_choice = false;
};

// A small client of the chat-completions endpoint: one POST to <base>/chat/completions with a bearer
// key. Any status below 200 or from 400 up is an error carrying the status and the service's message.
class ChatCompletionsClient {
 public:
  ChatCompletionsClient(std::string apiKey, std::string baseURL);

  platform::Result<ChatCompletionResponse> CreateChatCompletion(const platform::Context& ctx,
                                                                const ChatCompletionRequest& request);
  // The streamed form ("stream": true, with the usage chunk asked for): each piece of the first
  // choice's content goes to `onContent`; `usage` takes the final chunk's counts. The stream must end
  // with "[DONE]"; an "error" chunk fails it with the service's message.
  platform::Result<ChatCompletionStream> StreamChatCompletion(const platform::Context& ctx,
                                                              const ChatCompletionRequest& request,
                                                              const TextSink& onContent, TokenUsage& usage);

 private:
  // The request of one completion, whole or as a stream of events.
  platform::HttpRequest PostOf(const ChatCompletionRequest& request, bool stream) const;
  std::string apiKey_;
  std::string baseURL_;  // without a trailing "/"
  platform::HttpClient http_;
};

class OpenAIProvider : public Provider {
 public:
  OpenAIProvider(std::string apiKey, std::string baseURL, std::string name);

  platform::Result<Generation> Generate(const platform::Context& ctx, std::string_view model,
                                        std::string_view systemPrompt, std::string_view userPrompt) override;
  platform::Result<Generation> GenerateStream(const platform::Context& ctx, std::string_view model,
                                              std::string_view systemPrompt, std::string_view userPrompt,
                                              const TextSink& onText, TokenUsage& usage) override;
  std::string Name() const override { return name_; }

 private:
  ChatCompletionsClient client_;
  std::string name_;
};

// An empty `baseURL` means the OpenAI public API.
std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string apiKey, std::string baseURL, std::string name);

}  // namespace service::llm
