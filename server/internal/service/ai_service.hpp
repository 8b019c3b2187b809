#pragma once
// The one way into the language models: the configured providers by name, a circuit breaker per
// provider, the reply and style prompts, and the fixed fallback orders that walk them.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/breaker.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/metrics.hpp"
#include "service/ai_service_config.hpp"
#include "service/llm/provider.hpp"
#include "service/model_usage_counters.hpp"

namespace service {

inline constexpr std::string_view kReplySystemPrompt =
    "You are a professional X (Twitter) ghostwriter. You MUST respond with valid JSON.";
inline constexpr std::string_view kStyleSystemPrompt = "You are a master linguistic analyst and copywriter.";

// The prompt texts keep their exact bytes: a leading line break, each line indented by two tabs,
// one closing tab. One source line per prompt line.
// clang-format off
// Identity, product context and tweet, in this order, replace the three "%s".
inline constexpr std::string_view kReplyPromptFormat =
    "\n"
    "\t\tYou are a social media expert. \n"
    "\t\tUser Identity: %s\n"
    "\t\t%s\n"
    "\t\tTarget Tweet: \"%s\"\n"
    "\t\t\n"
    "\t\tGenerate 3 high-quality, distinct replies for X (Twitter) using different strategic angles.\n"
    "\t\tSuggested angles depending on context: Contrarian, Analytical, Supportive, Data-driven, Founder's Experience, Quote Tweet.\n"
    "\t\tIMPORTANT: If \"Available User Custom Strategies\" are provided above, you MUST prioritize using those custom strategy angles for your replies.\n"
    "\t\tIMPORTANT: If a specific \"IMMITATE STYLE\" instruction is provided in the Identity or Context, you MUST perfectly clone that linguistic tone.\n"
    "\t\t\n"
    "\t\tKeep each reply natural, engaging, and under 280 characters. No hashtags unless highly relevant.\n"
    "\t\t\n"
    "\t\tRespond ONLY with a JSON array in the exact following format, without any markdown formatting wrappers (like markdown code blocks):\n"
    "\t\t[\n"
    "\t\t  {\"strategy\": \"Name of Strategy 1\", \"content\": \"Reply content 1\"},\n"
    "\t\t  {\"strategy\": \"Name of Strategy 2\", \"content\": \"Reply content 2\"},\n"
    "\t\t  {\"strategy\": \"Name of Strategy 3\", \"content\": \"Reply content 3\"}\n"
    "\t\t]\n"
    "\t";

// The successful reply replaces the one "%s".
inline constexpr std::string_view kStylePromptFormat =
    "\n"
    "\t\tAnalyze the following highly successful social media reply:\n"
    "\t\t\"%s\"\n"
    "\t\t\n"
    "\t\tExtract the core stylistic elements that made it successful. Focus on:\n"
    "\t\t1. Tone (e.g., witty, provocative, deadpan, empathetic)\n"
    "\t\t2. Sentence structure (e.g., short punchy sentences, questions, bullet points)\n"
    "\t\t3. Key jargon or vocabulary patterns\n"
    "\t\t\n"
    "\t\tProvide ONLY a concise, 2-3 sentence description of the style profile that another AI should imitate in the future.\n"
    "\t\tNo conversational filler, just the exact instruction string to append to future system prompts.\n"
    "\t";
// clang-format on

inline constexpr std::string_view kDeepSeekDefaultBaseURL = "https://api.deepseek.com/v1";

// Bound of one reply attempt, and of one style attempt (the style call has no caller deadline of
// its own: the performance worker's context never ends, so a silent provider must not hold it).
inline constexpr std::chrono::seconds kReplyAttemptTimeout{30};
inline constexpr std::chrono::seconds kStyleAttemptTimeout{60};

// The model asked of a provider when the caller names none: "" for an unknown provider.
std::string_view GetDefaultModelFor(std::string_view provider);

// Each "%s" of `format` replaced, in order, by the next argument, unchanged.
std::string FillPrompt(std::string_view format, std::initializer_list<std::string_view> args);

// Attempts of reply generation through one provider, by outcome.
struct GenerationCounts {
  platform::metrics::Counter succeeded;
  platform::metrics::Counter failed;
  platform::metrics::Counter refused;  // the provider's breaker did not let the call through
};

// Tag of a streamed generation that failed after pieces of its answer had gone out, so no other
// provider could take over.
inline constexpr std::string_view kErrStreamBroken = "ai: stream broke after its first piece";

// One provider call of a generation, as far as its counts came (for usage records).
struct GenerationAttempt {
  std::string_view provider;
  std::string_view model;
  llm::TokenUsage usage;
  bool ok = false;
};

struct StreamedReply {
  std::string text;  // the whole answer of the provider that gave it
  std::string provider;
  std::string model;
  llm::TokenUsage usage;
};

class AIService {
 public:
  explicit AIService(const AIServiceConfig& config);
  AIService(const AIService&) = delete;
  AIService& operator=(const AIService&) = delete;

  // Three candidate replies as the model wrote them. Walks the preferred (else default) provider,
  // then "anthropic", "openai", "gemini", "deepseek"; each attempt through the provider's breaker and
  // bounded to 30 s. Provider failures are logged; only the final failure is returned. `onAttempt`
  // hears of every call made, failed ones included (with the counts of none), before the next begins.
  platform::Result<std::string> GenerateReply(const platform::Context& ctx, std::string_view tweetContent,
                                              std::string_view productContext, std::string_view userIdentity,
                                              std::string_view preferredProvider,
                                              std::string_view preferredModel,
                                              const std::function<void(const GenerationAttempt&)>& onAttempt =
                                                  nullptr);

  // GenerateReply in the providers' streaming forms: each piece of the answer goes to `onText` as it
  // arrives (false ends the call). A provider that fails before its first piece hands over to the
  // next, as GenerateReply does; once a piece has gone out, a failure ends the walk and is tagged
  // kErrStreamBroken. `onAttempt` hears of every call made, failed ones included, before the next
  // begins. With `committed`, pieces count as gone out only once it answers true (a receiver that
  // holds the pieces until they make up something it can pass on).
  platform::Result<StreamedReply> GenerateReplyStream(
      const platform::Context& ctx, std::string_view tweetContent, std::string_view productContext,
      std::string_view userIdentity, std::string_view preferredProvider, std::string_view preferredModel,
      const llm::TextSink& onText, const std::function<void(const GenerationAttempt&)>& onAttempt,
      const std::function<bool()>& committed = nullptr);

  // A short description of the style of a successful reply. Asks "openai", "anthropic", "gemini",
  // "deepseek" in this order with their default models until one answers a non-empty text.
  // `onAttempt` hears of every call made, as GenerateReply's does.
  platform::Result<std::string> ExtractStyle(const platform::Context& ctx, std::string_view viralReplyContent,
                                             const std::function<void(const GenerationAttempt&)>& onAttempt =
                                                 nullptr);

  // "Ready (Multi-LLM configured)" when at least one provider is configured.
  platform::Result<std::string> TestConnection(const platform::Context& ctx) const;

  // For tests and metrics: the breaker of a configured provider, else null.
  platform::CircuitBreaker* breaker(std::string_view name) const;
  // For metrics: the configured providers' names, and the reply generations of one of them (else null).
  std::vector<std::string> provider_names() const;
  const GenerationCounts* generations(std::string_view name) const;
  // For metrics: every call made (replies and styles) and its tokens, by provider and model.
  const ModelUsageCounters& model_usage() const { return modelUsage_; }
  const std::string& default_provider() const { return defaultProvider_; }
  const std::string& default_model() const { return defaultModel_; }

 private:
  // One provider call of the reply chain, with the attempt's context; fills `usage` as far as the
  // counts came.
  using ReplyCall = std::function<platform::Result<llm::Generation>(
      const platform::Context& attempt, llm::Provider& provider, std::string_view model, llm::TokenUsage& usage)>;
  // Asked after each failed call: an error ends the walk with it, none goes on to the next provider.
  using AfterFailure =
      std::function<std::optional<platform::Error>(std::string_view provider, const platform::Error& error)>;

  // The fallback chain of GenerateReply, each call made by `call`.
  platform::Result<StreamedReply> WalkReplyChain(const platform::Context& ctx, std::string_view preferredProvider,
                                                 std::string_view preferredModel, const ReplyCall& call,
                                                 const std::function<void(const GenerationAttempt&)>& onAttempt,
                                                 const AfterFailure& afterFailure);
  // Counts one call made, for the metrics and for `onAttempt`.
  void ReportAttempt(std::string_view provider, std::string_view model, const llm::TokenUsage& usage, bool ok,
                     const std::function<void(const GenerationAttempt&)>& onAttempt);

  std::map<std::string, std::unique_ptr<llm::Provider>, std::less<>> providers_;
  std::map<std::string, std::unique_ptr<platform::CircuitBreaker>, std::less<>> breakers_;
  std::map<std::string, std::unique_ptr<GenerationCounts>, std::less<>> generations_;
  ModelUsageCounters modelUsage_;
  std::string defaultProvider_;
  std::string defaultModel_;
};

// Cannot fail: a registry without providers is valid.
std::unique_ptr<AIService> NewAIService(const AIServiceConfig& config);

}  // namespace service
