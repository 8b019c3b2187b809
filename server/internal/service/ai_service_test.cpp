#include "service/ai_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"
#include "platform/fiber.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

class FakeClock {
 public:
  // The returned function reads now_ through `this`, so the FakeClock must outlive the service
  // that holds the function, and a later Advance is seen by that service without handing it a new
  // clock.
  std::function<platform::CircuitBreaker::Clock::time_point()> fn() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::seconds d) { now_ += d; }

 private:
  platform::CircuitBreaker::Clock::time_point now_ = platform::CircuitBreaker::Clock::time_point{} + 1000h;
};

struct Configured {
  bool openai = false, anthropic = false, gemini = false, deepseek = false;
};

// A provider left out of `which` keeps the config's defaults and so has no key, which is what
// makes the service treat it as not configured. The base addresses belong to `fake`, which must
// stay alive while the service is in use; the tests declare it first for that reason.
AIServiceConfig ConfigFor(const FakeLlm& fake, Configured which) {
  AIServiceConfig c;
  if (which.openai) {
    c.openai_api_key = "sk-o";
    c.openai_base_url = fake.OpenAIBase();
  }
  if (which.anthropic) {
    c.anthropic_api_key = "sk-a";
    c.anthropic_base_url = fake.AnthropicBase();
  }
  if (which.gemini) {
    c.gemini_api_key = "g-key";
    c.gemini_base_url = fake.GeminiBase();
  }
  if (which.deepseek) {
    c.deepseek_api_key = "sk-d";
    c.deepseek_base_url = fake.DeepSeekBase();
  }
  return c;
}

// The model each recorded request asked for, as "provider/model".
std::vector<std::string> Attempts(const FakeLlm& fake) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : fake.requests()) {
    std::string provider = FakeLlm::ProviderOf(r);
    std::string model;
    if (provider == "gemini") {
      // Gemini takes the model from the URL, not from the body. For a path ending in
      // "/gemini-2.5-flash:generateContent" the model is what lies between the last slash and the
      // next colon; searching for the colon from the slash on keeps an earlier one from matching.
      std::string path = r.Path();
      auto slash = path.rfind('/');
      model = path.substr(slash + 1, path.find(':', slash) - slash - 1);
    } else {
      model = nlohmann::json::parse(r.body).at("model").get<std::string>();
    }
    out.push_back(provider.append("/").append(model));
  }
  return out;
}

// The body matters as well as the status: the openai log line shows just the parsed message
// "overloaded", while the anthropic and gemini lines carry the whole JSON.
FakeResponse Failure() {
  return FakeResponse::Json(500, R"({"error":{"message":"overloaded"}})");
}

TEST(Prompts, HaveTheirExactSizesAndTakeTextsUnchanged) {
  // The sizes pin the prompt texts byte for byte in length, so an editor that changes tabs or
  // trailing blanks is noticed here.
  EXPECT_EQ(kReplyPromptFormat.size(), 1047u);
  EXPECT_EQ(kStylePromptFormat.size(), 544u);
  std::string filled = FillPrompt(kReplyPromptFormat, {"me %s", "ctx \"q\"", "tweet"});
  // Three "%s" of two characters each go (6) and texts of 5, 7 and 5 characters come in: 1047 - 6
  // + 17 = 1058. The "%s" inside the first text must survive as text; filling it again would shift
  // the later arguments.
  EXPECT_EQ(filled.size(), 1047u - 6 + 5 + 7 + 5);
  EXPECT_NE(filled.find("\t\tUser Identity: me %s\n\t\tctx \"q\"\n\t\tTarget Tweet: \"tweet\"\n"),
            std::string::npos);
  EXPECT_EQ(filled.substr(0, 35), "\n\t\tYou are a social media expert. \n");
  EXPECT_EQ(filled.back(), '\t');
  std::string style_head =
      "\n\t\tAnalyze the following highly successful social media reply:\n\t\t\"wow\"\n\t\t\n";
  EXPECT_EQ(FillPrompt(kStylePromptFormat, {"wow"}).substr(0, style_head.size()), style_head);
}

TEST(AIService, ProvidersOnlyForKeysAndDefaultsForEmptyNames) {
  AIServiceConfig config;
  config.gemini_api_key = "g";
  config.openai_base_url = "http://127.0.0.1:1/v1";  // a base address without its key makes no provider
  auto svc = NewAIService(config);
  ASSERT_NE(svc->breaker("gemini"), nullptr);
  EXPECT_EQ(svc->breaker("gemini")->name(), "gemini_cb");
  EXPECT_EQ(svc->breaker("openai"), nullptr);
  EXPECT_EQ(svc->provider_names(), std::vector<std::string>{"gemini"});
  // The default names are plain settings: openai stays the default provider here although it has
  // no key and no breaker.
  EXPECT_EQ(svc->default_provider(), "openai");
  EXPECT_EQ(svc->default_model(), "gpt-4o-mini");

  config.llm_provider = "anthropic";
  config.llm_model = "m-9";
  auto named = NewAIService(config);
  EXPECT_EQ(named->default_provider(), "anthropic");
  EXPECT_EQ(named->default_model(), "m-9");
}

TEST(AIService, OnlyGeminiConfigured) {
  FakeLlm fake;
  AIService svc(ConfigFor(fake, {.gemini = true}));
  LogCapture log;
  fake.Push("gemini", FakeLlm::Answer("gemini", "[replies]"));
  auto text = svc.GenerateReply(Context::Background(), "tweet", "", "", "", "");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "[replies]");
  // openai is listed twice: first as the default provider, then at its own place in the fixed part
  // of the chain, which here runs anthropic, openai, gemini. The chain stops at gemini's answer,
  // so deepseek is not mentioned.
  std::vector<std::string> expected = {
      "Provider openai bypassed (not configured)",
      "Provider anthropic bypassed (not configured)",
      "Provider openai bypassed (not configured)",
      "Routing request to LLM Provider: gemini (Model: gemini-2.5-flash)",
  };
  EXPECT_EQ(log.lines(), expected);

  // The request carries the reply prompts.
  auto body = nlohmann::json::parse(fake.requests().at(0).body);
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], std::string(kReplySystemPrompt));
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"], FillPrompt(kReplyPromptFormat, {"", "", "tweet"}));

  // When gemini fails too, deepseek is logged as bypassed and the fixed error comes back.
  fake.Push("gemini", Failure());
  LogCapture failing;
  auto failed = svc.GenerateReply(Context::Background(), "tweet", "", "", "", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "all providers failed to generate reply");
  auto lines = failing.lines();
  // Three bypassed entries, the routing line to gemini, its failure and the bypassed deepseek make
  // six, which puts the failure at index 4.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4],
            "Provider gemini failed: gemini error 500: {\"error\":{\"message\":\"overloaded\"}}. "
            "Attempting next in fallback chain...");
  EXPECT_EQ(lines[5], "Provider deepseek bypassed (not configured)");
}

// With each provider failing, the requests show the whole chain and the model chosen at each step.
TEST(AIService, FallbackChainWithAllFourFailing) {
  FakeLlm fake;
  for (const char* p : {"openai", "anthropic", "gemini", "deepseek"}) fake.SetDefault(p, Failure());
  AIServiceConfig config = ConfigFor(fake, {true, true, true, true});
  config.llm_provider = "anthropic";
  AIService svc(config);
  LogCapture log;
  auto text = svc.GenerateReply(Context::Background(), "t", "", "", "", "");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "all providers failed to generate reply");

  // The preferred provider keeps the requested model at both of its places, even gpt-4o-mini for
  // anthropic, since the default model is not tied to a provider. The others get their own default
  // model. Once anthropic is preferred, it comes before openai in the fixed part too.
  std::vector<std::string> attempts = {"anthropic/gpt-4o-mini", "anthropic/gpt-4o-mini", "openai/gpt-4o-mini",
                                       "gemini/gemini-2.5-flash", "deepseek/deepseek-chat"};
  EXPECT_EQ(Attempts(fake), attempts);
  auto lines = log.lines();
  // Five attempts log two lines each, routing and then failure, so even indexes are routing lines
  // and odd ones failures.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Routing request to LLM Provider: anthropic (Model: gpt-4o-mini)");
  EXPECT_EQ(lines[1],
            "Provider anthropic failed: anthropic error 500: {\"error\":{\"message\":\"overloaded\"}}. "
            "Attempting next in fallback chain...");
  EXPECT_EQ(lines[4], "Routing request to LLM Provider: openai (Model: gpt-4o-mini)");
  EXPECT_EQ(lines[5],
            "Provider openai failed: openai api error: status code 500, message: overloaded. "
            "Attempting next in fallback chain...");
  EXPECT_EQ(lines[6], "Routing request to LLM Provider: gemini (Model: gemini-2.5-flash)");
  EXPECT_EQ(lines[8], "Routing request to LLM Provider: deepseek (Model: deepseek-chat)");
}

TEST(AIService, PreferencesPickTheFirstProviderAndItsModel) {
  struct Case {
    std::string provider, model;
    std::vector<FakeResponse> anthropic;  // scripted anthropic answers
    std::vector<std::string> attempts;
    std::string text;
  };
  // The first case fails once and succeeds at the provider's second place with the same model. An
  // empty model falls back to the default model, and an empty provider to openai, which answers
  // "ok" when nothing is scripted. "OpenAI" matches no provider because names are case-sensitive,
  // so anthropic comes next with its own model; its empty text still counts as a reply and ends
  // the chain.
  const Case cases[] = {
      {"anthropic",
       "claude-x",
       {Failure(), FakeLlm::Answer("anthropic", "second")},
       {"anthropic/claude-x", "anthropic/claude-x"},
       "second"},
      {"anthropic", "", {FakeLlm::Answer("anthropic", "a")}, {"anthropic/gpt-4o-mini"}, "a"},
      {"", "m-7", {}, {"openai/m-7"}, "ok"},
      {"OpenAI", "", {FakeLlm::Answer("anthropic", "")}, {"anthropic/claude-3-5-haiku-latest"}, ""},
  };
  for (const auto& c : cases) {
    // A new fake and service per case keep requests and breaker counts of one case out of the
    // next.
    FakeLlm fresh;
    AIService s(ConfigFor(fresh, {true, true, true, true}));
    for (const auto& r : c.anthropic) fresh.Push("anthropic", r);
    auto text = s.GenerateReply(Context::Background(), "t", "", "", c.provider, c.model);
    ASSERT_TRUE(text.ok()) << c.provider << "/" << c.model << ": " << text.error().message();
    EXPECT_EQ(text.value(), c.text) << c.provider << "/" << c.model;
    EXPECT_EQ(Attempts(fresh), c.attempts) << c.provider << "/" << c.model;
  }
}

TEST(AIService, OpenBreakerRefusesWithoutCallingTheProvider) {
  FakeLlm fake;
  fake.SetDefault("openai", Failure());
  FakeClock clock;
  AIServiceConfig config = ConfigFor(fake, {.openai = true});
  // The breaker takes its time from this clock, so the test can pass the open period without
  // sleeping.
  config.clock = clock.fn();
  AIService svc(config);

  // Each call tries "openai" twice (as the default and at its place): the fifth failure opens it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(svc.GenerateReply(Context::Background(), "t", "", "", "", "").ok());
  }
  // Three calls make six attempts, but the fifth failure opens the breaker and the sixth attempt
  // is refused before anything is sent.
  EXPECT_EQ(fake.requests().size(), 5u);
  EXPECT_EQ(svc.breaker("openai")->state(), platform::BreakerState::kOpen);

  LogCapture log;
  EXPECT_FALSE(svc.GenerateReply(Context::Background(), "t", "", "", "", "").ok());
  EXPECT_EQ(fake.requests().size(), 5u);
  auto lines = log.lines();
  // Index 0 is the routing line, logged before the breaker is asked, so the refusal comes at index
  // 1.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Provider openai failed: circuit breaker is open. Attempting next in fallback chain...");

  // Sixty seconds later it lets calls through again, and a success closes it after three.
  clock.Advance(61s);
  fake.SetDefault("openai", FakeLlm::Answer("openai", "fine"));
  // A call now succeeds at its first attempt and does not reach the second place, so three calls
  // give the breaker exactly the three successes it needs to close.
  for (int i = 0; i < 3; ++i) {
    auto text = svc.GenerateReply(Context::Background(), "t", "", "", "", "");
    ASSERT_TRUE(text.ok()) << text.error().message();
  }
  EXPECT_EQ(svc.breaker("openai")->state(), platform::BreakerState::kClosed);
}

// A caller's model name that Gemini cannot send is refused before Gemini's breaker: no number of
// such calls opens it for everyone, and the chain goes on with the next provider.
TEST(AIService, AnUnusableModelNameNeitherReachesNorTripsTheProvider) {
  FakeLlm fake;
  AIService svc(ConfigFor(fake, {.gemini = true, .deepseek = true}));
  // Six rounds with two gemini attempts each are well past the five failures that would open the
  // breaker if a refused name counted.
  for (int i = 0; i < 6; ++i) {
    LogCapture log;
    auto text = svc.GenerateReply(Context::Background(), "t", "", "", "gemini", "../../x?key=y");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text.value(), "ok");  // from deepseek
    bool logged = false;
    for (const auto& line : log.lines()) {
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // rest of the line is left open.
      logged = logged || line.rfind("Provider gemini failed: gemini: invalid model name \"../../x?key=y\"", 0) == 0;
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(svc.breaker("gemini")->state(), platform::BreakerState::kClosed);
  // Zero requests, not just zero failures: the name is refused before the breaker is entered.
  EXPECT_EQ(svc.breaker("gemini")->counts().requests, 0u);
  for (const RecordedRequest& r : fake.requests()) EXPECT_EQ(FakeLlm::ProviderOf(r), "deepseek") << r.target;
  // The generation counter does see the refused attempts: 6 calls times 2 places in the chain is
  // 12.
  EXPECT_EQ(svc.generations("gemini")->failed.value(), 12u);
}

TEST(AIService, ExtractStyleAsksInFixedOrderUntilATextComes) {
  FakeLlm fake;
  AIServiceConfig config = ConfigFor(fake, {.openai = true, .anthropic = true});
  // Both settings are there to be ignored: ExtractStyle starts with openai whatever the preferred
  // provider is, and asks each provider for that provider's own model.
  config.llm_provider = "anthropic";
  config.llm_model = "ignored";
  AIService svc(config);
  fake.Push("openai", FakeLlm::Answer("openai", ""));
  fake.Push("anthropic", FakeLlm::Answer("anthropic", "Short, punchy."));
  LogCapture log;

  auto style = svc.ExtractStyle(Context::Background(), "great reply");
  ASSERT_TRUE(style.ok()) << style.error().message();
  EXPECT_EQ(style.value(), "Short, punchy.");
  std::vector<std::string> attempts = {"openai/gpt-4o-mini", "anthropic/claude-3-5-haiku-latest"};
  EXPECT_EQ(Attempts(fake), attempts);
  // An empty text moves ExtractStyle on to the next provider, unlike GenerateReply, which returns
  // it. There is no error to print in that case, hence "<nil>". The lone line also shows that
  // ExtractStyle logs no routing.
  std::vector<std::string> expected = {"Provider openai failed to extract style: <nil>. Attempting next..."};
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(svc.breaker("openai")->counts().total_successes, 1u)
      << "an empty text is a success to the breaker";

  // Request 0 went to openai, so index 1 is the anthropic one, which carries the system prompt in
  // a field of its own.
  auto body = nlohmann::json::parse(fake.requests().at(1).body);
  EXPECT_EQ(body["system"], std::string(kStyleSystemPrompt));
  EXPECT_EQ(body["messages"][0]["content"], FillPrompt(kStylePromptFormat, {"great reply"}));

  fake.SetDefault("openai", Failure());
  fake.SetDefault("anthropic", Failure());
  auto none = svc.ExtractStyle(Context::Background(), "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to extract style from any provider");
}

TEST(AIService, WithoutProviders) {
  AIService svc(AIServiceConfig{});
  LogCapture log;
  auto reply = svc.GenerateReply(Context::Background(), "t", "", "", "", "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "all providers failed to generate reply");
  // With nothing configured the log spells out the whole chain for the default provider: openai
  // first, then anthropic, openai, gemini and deepseek.
  std::vector<std::string> expected = {
      "Provider openai bypassed (not configured)", "Provider anthropic bypassed (not configured)",
      "Provider openai bypassed (not configured)", "Provider gemini bypassed (not configured)",
      "Provider deepseek bypassed (not configured)"};
  EXPECT_EQ(log.lines(), expected);

  auto style = svc.ExtractStyle(Context::Background(), "x");
  ASSERT_FALSE(style.ok());
  EXPECT_EQ(style.error().message(), "failed to extract style from any provider");
  EXPECT_EQ(log.lines().size(), 5u) << "ExtractStyle skips unconfigured providers silently";

  auto ready = svc.TestConnection(Context::Background());
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().message(), "no LLM providers configured");

  FakeLlm fake;
  AIService configured(ConfigFor(fake, {.deepseek = true}));
  // TestConnection looks at the configuration alone: it reports ready without sending a request,
  // as the empty request list below confirms.
  auto ok = configured.TestConnection(Context::Background());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "Ready (Multi-LLM configured)");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AIService, CallerStopEndsEveryRemainingAttempt) {
  FakeLlm fake;
  fake.SetDefault("openai", FakeLlm::Stall());
  fake.SetDefault("anthropic", FakeLlm::Stall());
  AIService svc(ConfigFor(fake, {.openai = true, .anthropic = true}));
  std::stop_source stop;
  std::optional<platform::Result<std::string>> got;
  // GenerateReply blocks on the stalled answer, so it runs in a fiber on its own thread while the
  // test thread requests the stop. `got` is read only after the join.
  std::thread caller([&] {
    platform::RunInFiber([&] { got.emplace(svc.GenerateReply(Context(stop.get_token()), "t", "", "", "", "")); });
  });
  // The stop must hit a request already under way; requested earlier, it could end the call before
  // anything is sent, and the count of one request below would not hold.
  ASSERT_TRUE(fake.server().WaitForRequests(1));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "all providers failed to generate reply");
  EXPECT_EQ(fake.requests().size(), 1u) << "later attempts fail without sending";
  // The chain is openai, anthropic, openai. The stalled request and the two attempts after the
  // stop all count as failures, which gives openai two and anthropic one although anthropic was
  // never contacted.
  EXPECT_EQ(svc.breaker("openai")->counts().total_failures, 2u);
  EXPECT_EQ(svc.breaker("anthropic")->counts().total_failures, 1u);
}

}  // namespace
}  // namespace service
