// The streamed walk of the fallback chain: which provider answers, and what is told of each call.
#include <gtest/gtest.h>

#include <vector>

#include "service/ai_service.hpp"
#include "support/fake_llm.hpp"

namespace service {
namespace {

using platform::Context;
using testsupport::FakeLlm;
using testsupport::FakeResponse;

struct Walk {
  platform::Result<StreamedReply> result = platform::Error("not run");
  std::string text;  // the pieces that went out, joined
  std::vector<std::string> attempts;  // "provider/model ok|failed prompt/completion"
};

Walk StreamThrough(AIService& svc) {
  Walk w;
  w.result = svc.GenerateReplyStream(
      Context::Background(), "tweet", "", "", "", "",
      [&](std::string_view piece) {
        w.text.append(piece);
        return true;
      },
      [&](const GenerationAttempt& a) {
        w.attempts.push_back(std::string(a.provider) + "/" + std::string(a.model) + (a.ok ? " ok " : " failed ") +
                             std::to_string(a.usage.prompt_tokens) + "/" + std::to_string(a.usage.completion_tokens));
      });
  return w;
}

AIServiceConfig Config(const FakeLlm& fake) {
  AIServiceConfig c;
  c.openai_api_key = "sk-o";
  c.openai_base_url = fake.OpenAIBase();
  c.anthropic_api_key = "sk-a";
  c.anthropic_base_url = fake.AnthropicBase();
  c.llm_provider = "openai";
  return c;
}

// A provider that fails before its first piece hands over to the next; the answer and the counts
// are the one that answered.
TEST(AIServiceStream, FallsBackBeforeTheFirstPiece) {
  FakeLlm fake;
  fake.Push("openai", FakeResponse::Json(500, R"({"error":{"message":"down"}})"));
  const std::string text = R"([{"strategy":"s","content":"c"}])";
  fake.Push("anthropic", FakeLlm::Stream("anthropic", text));
  AIService svc(Config(fake));
  Walk w = StreamThrough(svc);
  ASSERT_TRUE(w.result.ok()) << w.result.error().message();
  EXPECT_EQ(w.result->text, text);
  EXPECT_EQ(w.result->provider, "anthropic");
  EXPECT_EQ(w.text, text);
  std::string completion = std::to_string(FakeLlm::Pieces(text).size());
  EXPECT_EQ(w.attempts, (std::vector<std::string>{"openai/gpt-4o-mini failed 0/0",
                                                  "anthropic/claude-3-5-haiku-latest ok 21/" + completion}));
  EXPECT_EQ(w.result->usage.prompt_tokens, FakeLlm::kPromptTokens);
  EXPECT_EQ(svc.generations("openai")->failed.value(), 1u);
  EXPECT_EQ(svc.generations("anthropic")->succeeded.value(), 1u);
}

// Once a piece has gone out no other provider may add to it: the failure ends the walk.
TEST(AIServiceStream, AFailureAfterThePieceEndsTheWalk) {
  FakeLlm fake;
  fake.Push("openai", FakeLlm::RawStream({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[{\"}}]}\n\n",
                                          "data: {\"error\":{\"message\":\"boom\"}}\n\n"}));
  AIService svc(Config(fake));
  Walk w = StreamThrough(svc);
  ASSERT_FALSE(w.result.ok());
  EXPECT_TRUE(w.result.error().Is(kErrStreamBroken)) << w.result.error().message();
  EXPECT_EQ(w.result.error().message(),
            "provider openai failed mid-stream: openai api error: stream error: boom");
  EXPECT_EQ(w.text, "[{");
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(w.attempts, (std::vector<std::string>{"openai/gpt-4o-mini failed 0/0"}));
}

}  // namespace
}  // namespace service
