/*
 * Sends reply and style prompts to the configured language models and falls back from one provider
 * to the next. GenerateReply and GenerateReplyStream fill the prompt and wrap a single provider
 * call, which WalkReplyChain repeats along the chain until one succeeds or the walk is ended;
 * ExtractStyle runs a simpler loop of its own. Provider calls go through that provider's breaker,
 * and calls really made are reported through ReportAttempt. The constructor fills the provider,
 * breaker and counter maps with the same keys, and the methods here rely on that.
 */
#include "service/ai_service.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "edition.hpp"
#include "platform/log.hpp"
#include "service/llm/anthropic_provider.hpp"
#include "service/llm/gemini_provider.hpp"
#include "service/llm/openai_provider.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;

platform::BreakerSettings ProviderBreakerSettings(const std::string& name, const AIServiceConfig& config) {
  platform::BreakerSettings s;
  s.name = name + "_cb";
  s.max_half_open_requests = 3;
  s.closed_interval = 600s;
  s.open_timeout = 60s;
  // Trips at five or more requests with at least 60% failed: 3 of 5 trips, 4 of 4 is too few, 3 of
  // 6 is only 50%. With no requests the ratio is not a number, but the count test is evaluated
  // first and gives false.
  s.ready_to_trip = [](const platform::BreakerCounts& c) {
    double failureRatio = static_cast<double>(c.total_failures) / static_cast<double>(c.requests);
    return c.requests >= 5 && failureRatio >= 0.6;
  };
  s.now = config.clock;
  return s;
}

}  // namespace

std::string_view GetDefaultModelFor(std::string_view provider) {
  if (provider == "openai") return "gpt-4o-mini";
  if (provider == "anthropic") return "claude-3-5-haiku-latest";
  if (provider == "gemini") return "gemini-2.5-flash";
  if (provider == "deepseek") return "deepseek-chat";
  return "";
}

// The search runs over `format` only, never over text already inserted, so a "%s" inside an
// argument stays as it is: "a %s b %s" with "%s" and "y" gives "a %s b y". User text can therefore
// not shift the later arguments.
std::string FillPrompt(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  std::size_t total = format.size();
  for (auto a : args) total += a.size();
  out.reserve(total);
  auto next = args.begin();
  for (std::size_t pos = 0; pos < format.size();) {
    std::size_t hole = format.find("%s", pos);
    // When either runs out, the rest is copied verbatim: holes without an argument remain as "%s",
    // and surplus arguments are dropped.
    if (hole == std::string_view::npos || next == args.end()) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, hole - pos));
    out.append(*next++);
    pos = hole + 2;
  }
  return out;
}

AIService::AIService(const AIServiceConfig& config) {
  if (!config.openai_api_key.empty()) {
    providers_["openai"] = llm::NewOpenAIProvider(config.openai_api_key, config.openai_base_url, "openai");
  }
  if (!config.anthropic_api_key.empty()) {
    providers_["anthropic"] = llm::NewAnthropicProvider(config.anthropic_api_key, config.anthropic_base_url);
  }
  if (!config.deepseek_api_key.empty()) {
    // DeepSeek goes through the OpenAI provider under its own name, so its default address has to
    // be filled in here.
    std::string base =
        config.deepseek_base_url.empty() ? std::string(kDeepSeekDefaultBaseURL) : config.deepseek_base_url;
    providers_["deepseek"] = llm::NewOpenAIProvider(config.deepseek_api_key, base, "deepseek");
  }
  if (!config.gemini_api_key.empty()) {
    providers_["gemini"] = llm::NewGeminiProvider(config.gemini_api_key, config.gemini_base_url);
  }
  // Built from providers_ itself, so the at() lookups in WalkReplyChain find an entry for every
  // provider it found. A provider added elsewhere would need both entries as well.
  for (const auto& [name, provider] : providers_) {
    breakers_[name] = std::make_unique<platform::CircuitBreaker>(ProviderBreakerSettings(name, config));
    generations_[name] = std::make_unique<GenerationCounts>();
  }
  defaultProvider_ = config.llm_provider.empty() ? "openai" : config.llm_provider;
  defaultModel_ = config.llm_model.empty() ? "gpt-4o-mini" : config.llm_model;
}

namespace {

#if SERVER_REDUCED
// The reduced edition's prompt has no line about imitating a given style.
std::string_view ReplyPromptFormat() {
  // Built once, on the first call; being static, it keeps the returned view valid.
  static const std::string format = [] {
    std::string f(kReplyPromptFormat);
    auto at = f.find("\t\tIMPORTANT: If a specific \"IMMITATE STYLE\"");
    // Removes the whole line with its line break: a line starting at 10 whose break is at 50 loses
    // 41 characters.
    f.erase(at, f.find('\n', at) + 1 - at);
    return f;
  }();
  return format;
}

platform::Error AllProvidersFailed(const std::optional<platform::Error>& last) {
  // Without any attempt there is no cause to quote; the text says so the way the old client did.
  if (!last) return platform::Error("all LLM providers failed. Last error: %!w(<nil>)");
  // Quotes only the last failure; the earlier ones are found in the log.
  return platform::Error::Wrap("all LLM providers failed. Last error: " + last->message(), *last);
}
#else
std::string_view ReplyPromptFormat() {
  return kReplyPromptFormat;
}

platform::Error AllProvidersFailed(const std::optional<platform::Error>&) {
  // Provider errors stay in the log; callers get one fixed text.
  return platform::Error("all providers failed to generate reply");
}
#endif

}  // namespace

void AIService::ReportAttempt(std::string_view provider, std::string_view model, const llm::TokenUsage& usage,
                              bool ok, const std::function<void(const GenerationAttempt&)>& onAttempt) {
  modelUsage_.Count(provider, model, usage, ok);
  // The attempt holds views of the provider and model names, so a callback that wants to keep them
  // has to copy the text.
  if (onAttempt) onAttempt(GenerationAttempt{provider, model, usage, ok});
}

platform::Result<StreamedReply> AIService::WalkReplyChain(
    const platform::Context& ctx, std::string_view preferredProvider, std::string_view preferredModel,
    const ReplyCall& call, const std::function<void(const GenerationAttempt&)>& onAttempt,
    const AfterFailure& afterFailure) {
  std::string_view targetProvider =
      preferredProvider.empty() ? std::string_view(defaultProvider_) : preferredProvider;
  std::string_view targetModel = preferredModel.empty() ? std::string_view(defaultModel_) : preferredModel;

  // The target comes first and is not removed from the fixed part. With "openai" as target the
  // order is openai, anthropic, openai, gemini, deepseek, so a failing target gets a second turn,
  // again with the target model.
  const std::array<std::string_view, 5> fallbackChain = {targetProvider, "anthropic", "openai", "gemini",
                                                         "deepseek"};
  std::optional<platform::Error> last_error;
  for (std::string_view name : fallbackChain) {
    auto provider = providers_.find(name);
    // Skipping leaves last_error alone, so it is still empty at the end if no provider of the
    // chain is configured.
    if (provider == providers_.end()) {
      platform::log::Printf("Provider {} bypassed (not configured)", name);
      continue;
    }
    // The chosen model goes only to the target; the others get their own default, since model
    // names differ between providers.
    std::string_view modelToUse = name == targetProvider ? targetModel : GetDefaultModelFor(name);
    platform::log::Printf("Routing request to LLM Provider: {} (Model: {})", name, modelToUse);

    // Each attempt starts its own 30 seconds, so five attempts can take up to 150 seconds
    // together.
    platform::Context attempt = ctx.WithTimeout(kReplyAttemptTimeout);
    llm::Provider& p = *provider->second;
    // A model name the provider cannot send is the caller's fault, not the provider's: refused
    // before the breaker, so that no caller can open it for everyone.
    platform::Status usable = p.CheckModel(modelToUse);
    // Set inside the lambda, so it stays false when the model check or the breaker stops the call.
    // Such attempts are neither counted as usage nor told to `onAttempt`.
    bool called = false;
    llm::TokenUsage usage;
    auto once = [&] {
      called = true;
      return call(attempt, p, modelToUse, usage);
    };
    auto got = usable.ok() ? breakers_.at(provider->first)->Execute(once)
                           : platform::Result<llm::Generation>(usable.error());
    if (called) ReportAttempt(provider->first, modelToUse, usage, got.ok(), onAttempt);
    GenerationCounts& counts = *generations_.at(provider->first);
    if (got.ok()) {
      counts.succeeded.Add();
      return StreamedReply{std::move(got->text), provider->first, std::string(modelToUse), got->usage};
    }
    // Both errors come from the breaker, not the provider. A model name turned down by CheckModel
    // is counted under `failed`, though no call was made.
    bool refused = got.error().Is(platform::kErrBreakerOpen) || got.error().Is(platform::kErrBreakerTooManyRequests);
    (refused ? counts.refused : counts.failed).Add();
    platform::log::Printf("Provider {} failed: {}. Attempting next in fallback chain...", name,
                          got.error().message());
    // Asked after refusals too, not just after calls made. It runs after ReportAttempt, so
    // `onAttempt` has heard of the call before the walk can end.
    if (afterFailure) {
      if (std::optional<platform::Error> ended = afterFailure(name, got.error())) return *ended;
    }
    last_error = got.error();
  }
  return AllProvidersFailed(last_error);
}

platform::Result<std::string> AIService::GenerateReply(
    const platform::Context& ctx, std::string_view tweetContent, std::string_view productContext,
    std::string_view userIdentity, std::string_view preferredProvider, std::string_view preferredModel,
    const std::function<void(const GenerationAttempt&)>& onAttempt) {
  std::string userPrompt = FillPrompt(ReplyPromptFormat(), {userIdentity, productContext, tweetContent});
  // A failed whole-answer call reports no counts.
  ReplyCall call = [&](const platform::Context& attempt, llm::Provider& p, std::string_view model,
                       llm::TokenUsage& usage) {
    auto text = p.Generate(attempt, model, kReplySystemPrompt, userPrompt);
    if (text.ok()) usage = text->usage;
    return text;
  };
  // No AfterFailure is given: nothing reaches the caller before the answer is whole, so each
  // failure may pass to the next provider.
  auto got = WalkReplyChain(ctx, preferredProvider, preferredModel, call, onAttempt, nullptr);
  if (!got.ok()) return got.error();
  return std::move(got->text);
}

platform::Result<StreamedReply> AIService::GenerateReplyStream(
    const platform::Context& ctx, std::string_view tweetContent, std::string_view productContext,
    std::string_view userIdentity, std::string_view preferredProvider, std::string_view preferredModel,
    const llm::TextSink& onText, const std::function<void(const GenerationAttempt&)>& onAttempt,
    const std::function<bool()>& committed) {
  std::string userPrompt = FillPrompt(ReplyPromptFormat(), {userIdentity, productContext, tweetContent});
  // Shared by the two lambdas below: `forward` sets it, `endsOnceSent` reads and clears it between
  // attempts.
  bool started = false;  // of the attempt under way
  ReplyCall call = [&](const platform::Context& attempt, llm::Provider& p, std::string_view model,
                       llm::TokenUsage& usage) {
    llm::TextSink forward = [&](std::string_view piece) {
      // Set before `onText` is asked, so a piece the receiver answers with false counts as started
      // as well.
      started = true;
      return onText(piece);
    };
    return p.GenerateStream(attempt, model, kReplySystemPrompt, userPrompt, forward, usage);
  };
  AfterFailure endsOnceSent = [&](std::string_view name, const platform::Error& error) -> std::optional<platform::Error> {
    // Without `committed`, one piece is enough to end the walk. With it, an attempt whose pieces
    // are still held back lets the next provider start over, and that provider's pieces arrive at
    // the same `onText`.
    const bool sent = started && (!committed || committed());
    // Cleared for the next attempt; otherwise a following provider that failed before its first
    // piece, or was refused by its breaker, would seem to have sent something.
    started = false;
    if (!sent) return std::nullopt;
    return platform::Error::Wrap(fmt::format("provider {} failed mid-stream: {}", name, error.message()), error,
                                 kErrStreamBroken);
  };
  return WalkReplyChain(ctx, preferredProvider, preferredModel, call, onAttempt, endsOnceSent);
}

#if !SERVER_REDUCED
platform::Result<std::string> AIService::ExtractStyle(
    const platform::Context& ctx, std::string_view viralReplyContent,
    const std::function<void(const GenerationAttempt&)>& onAttempt) {
  std::string userPrompt = FillPrompt(kStylePromptFormat, {viralReplyContent});
  // Unlike the reply chain, this order ignores the configured default provider and model, and its
  // outcomes do not enter generations_.
  for (std::string_view name : {"openai", "anthropic", "gemini", "deepseek"}) {
    auto provider = providers_.find(name);
    auto breaker = breakers_.find(name);
    if (provider == providers_.end() || breaker == breakers_.end()) {
      continue;
    }
    std::string_view model = GetDefaultModelFor(name);
    if (model.empty()) {
      model = "gpt-4o-mini";
    }
    platform::Context attempt = ctx.WithTimeout(kStyleAttemptTimeout);
    llm::Provider& p = *provider->second;
    bool called = false;
    auto text = breaker->second->Execute([&] {
      called = true;
      return p.Generate(attempt, model, kStyleSystemPrompt, userPrompt);
    });
    // Only a successful call has counts to report; a failed one is reported with empty usage.
    if (called) ReportAttempt(name, model, text.ok() ? text->usage : llm::TokenUsage{}, text.ok(), onAttempt);
    // An empty answer moves on to the next provider, although the breaker and the usage counts
    // have already taken it as a success. It is logged as "<nil>", there being no error to quote.
    if (text.ok() && !text->text.empty()) {
      return std::move(text->text);
    }
    platform::log::Printf("Provider {} failed to extract style: {}. Attempting next...", name,
                          text.ok() ? std::string("<nil>") : text.error().message());
  }
  return platform::Error("failed to extract style from any provider");
}
#endif

// Looks only at whether a provider is configured; no request is sent, so a wrong key is not
// noticed here.
platform::Result<std::string> AIService::TestConnection(const platform::Context& /*ctx*/) const {
  if (providers_.empty()) {
    return platform::Error("no LLM providers configured");
  }
  return std::string("Ready (Multi-LLM configured)");
}

// The service keeps ownership: the pointer is valid only as long as the service lives.
platform::CircuitBreaker* AIService::breaker(std::string_view name) const {
  auto it = breakers_.find(name);
  return it == breakers_.end() ? nullptr : it->second.get();
}

std::vector<std::string> AIService::provider_names() const {
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted, not in fallback order.
  for (const auto& [name, provider] : providers_) names.push_back(name);
  return names;
}

const GenerationCounts* AIService::generations(std::string_view name) const {
  auto it = generations_.find(name);
  return it == generations_.end() ? nullptr : it->second.get();
}

std::unique_ptr<AIService> NewAIService(const AIServiceConfig& config) {
  return std::make_unique<AIService>(config);
}

}  // namespace service
