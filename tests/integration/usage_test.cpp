// Token usage through the built server against a fake model service: the counts of generations,
// streamed and not, failed calls among them, as the caller reads them back; and the daily budgets
// that those counts fill.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/generate_server.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace {

using testsupport::FakeLlm;
using testsupport::FakeResponse;

constexpr std::string_view kSecret = "usage-test-secret";
constexpr std::string_view kUser = "3c8e1f2a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kReplies =
    R"([{"strategy":"A","content":"first"},{"strategy":"B","content":"second"}])";

class UsageThroughServer : public testsupport::GenerateServer {
 protected:
  UsageThroughServer() : GenerateServer(kSecret) {}

  std::map<std::string, std::string> ExtraEnv() const override { return AnthropicEnv(); }

  void SetUp() override {
    AddProSubscription(kUser);
    StartServer();
  }

  testsupport::HttpResponse Call(std::string_view method, std::string_view target, bool streamed = false,
                                 std::string_view body = {}, std::string_view idempotency_key = {}) {
    std::vector<std::string> keys;
    if (!idempotency_key.empty()) keys.emplace_back(idempotency_key);
    return Send(port_, {.user = kUser,
                        .method = method,
                        .target = target,
                        .body = body,
                        .streamed = streamed,
                        .idempotency_keys = std::move(keys)});
  }

  testsupport::HttpResponse Generate(bool streamed, std::string_view idempotency_key = {}) {
    return Call("POST", "/api/v1/ai/generate", streamed, R"({"tweet_content":"Shipping beats polishing"})",
                idempotency_key);
  }
};

// A whole answer with the counts OpenAI reports.
FakeResponse OpenAIAnswerWithUsage(std::string_view text, int prompt, int completion) {
  nlohmann::json body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
      {"usage",
       {{"prompt_tokens", prompt},
        {"completion_tokens", completion},
        {"total_tokens", prompt + completion}}}};
  return FakeResponse::Json(200, body.dump());
}

// A whole answer, a streamed one, and one whose first provider fails before the next answers: each
// call counts under its provider and model, the failed one among the failed calls.
TEST_F(UsageThroughServer, EachGenerationsCallsAddUpUnderTheCaller) {
  llm_.Push("openai", OpenAIAnswerWithUsage(kReplies, 30, 12));
  EXPECT_EQ(Generate(false).status, 200);
  llm_.Push("openai", FakeLlm::Stream("openai", kReplies));
  auto streamed = Generate(true);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("event: done"), std::string::npos) << streamed.body;
  llm_.Push("openai", FakeResponse::Json(500, R"({"error":{"message":"overloaded"}})"));
  llm_.Push("anthropic", FakeLlm::Answer("anthropic", kReplies));
  EXPECT_EQ(Generate(false).status, 200);

  auto usage = Call("GET", "/api/v1/users/me/usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  const std::string today = db_.Value("SELECT to_char((now() AT TIME ZONE 'UTC')::date, 'YYYY-MM-DD')");
  const auto completion = static_cast<std::int64_t>(12 + FakeLlm::Pieces(kReplies).size());
  nlohmann::ordered_json expected = {{"code", 200},
                                     {"message", "success"},
                                     {"data",
                                      {{{"day", today},
                                        {"provider", "anthropic"},
                                        {"model", "claude-3-5-haiku-latest"},
                                        {"calls", 1},
                                        {"failed_calls", 0},
                                        {"prompt_tokens", 0},
                                        {"completion_tokens", 0}},
                                       {{"day", today},
                                        {"provider", "openai"},
                                        {"model", "gpt-4o-mini"},
                                        {"calls", 3},
                                        {"failed_calls", 1},
                                        {"prompt_tokens", 30 + FakeLlm::kPromptTokens},
                                        {"completion_tokens", completion}}}}};
  EXPECT_EQ(usage.body, expected.dump() + "\n");
}

// The caller is on "Pro": the paid budget applies, not the free one.
class BudgetThroughServer : public UsageThroughServer {
 protected:
  std::map<std::string, std::string> ExtraEnv() const override {
    std::map<std::string, std::string> env = UsageThroughServer::ExtraEnv();
    env.insert({{"GENERATION_DAILY_TOKENS_PAID", "100"}, {"GENERATION_DAILY_TOKENS_FREE", "1000000"}});
    return env;
  }
};

std::int64_t SecondsToUtcMidnight() {
  auto now = std::chrono::system_clock::now();
  auto midnight = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  return std::chrono::ceil<std::chrono::seconds>(midnight - now).count();
}

// Once the day's tokens reach the budget, generation is refused, streamed or not, before any model
// call, until the next UTC midnight.
TEST_F(BudgetThroughServer, AUsedUpBudgetRefusesBothAnswerForms) {
  llm_.Push("openai", OpenAIAnswerWithUsage(kReplies, 70, 29));
  EXPECT_EQ(Generate(false).status, 200);  // 99 tokens: still below
  llm_.Push("openai", OpenAIAnswerWithUsage(kReplies, 1, 0));
  EXPECT_EQ(Generate(false).status, 200);  // 100: used up
  ASSERT_EQ(llm_.requests().size(), 2u);

  const std::string refusal =
      R"({"code":4291,"message":"Daily token budget of 100 tokens used up","data":null})"
      "\n";
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    const std::int64_t latest = SecondsToUtcMidnight();
    auto answer = Generate(streamed);
    const std::int64_t earliest = SecondsToUtcMidnight();
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.body, refusal);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    const std::int64_t retry = std::stoll(answer.Header("Retry-After"));
    EXPECT_GE(retry, earliest);
    EXPECT_LE(retry, latest + 1);
  }
  EXPECT_EQ(llm_.requests().size(), 2u);
}

// A keyed request the budget refused holds no claim on its key: once the budget allows again, the
// same key generates instead of answering "still in progress" or replaying the refusal.
TEST_F(BudgetThroughServer, ARefusedKeyedRequestLeavesItsKeyFree) {
  llm_.Push("openai", OpenAIAnswerWithUsage(kReplies, 100, 0));
  ASSERT_EQ(Generate(false).status, 200);
  EXPECT_EQ(Generate(false, "retry-me").status, 429);
  db_.Sql("DELETE FROM generation_usage");
  llm_.Push("openai", OpenAIAnswerWithUsage(kReplies, 1, 0));
  EXPECT_EQ(Generate(false, "retry-me").status, 200);
  EXPECT_EQ(llm_.requests().size(), 2u);
}

TEST_F(UsageThroughServer, DaysOutsideOneToNinetyAreABadRequest) {
  const std::string refusal =
      R"({"code":4001,"message":"days must be a whole number from 1 to 90","data":null})"
      "\n";
  for (std::string days : {"0", "91", "-1", "abc", "3.5", "1e1", "%2B5", "30x"}) {
    auto answer = Call("GET", "/api/v1/users/me/usage?days=" + days);
    EXPECT_EQ(answer.status, 400) << days;
    EXPECT_EQ(answer.body, refusal) << days;
  }
  for (std::string query : {"", "?days=1", "?days=90", "?days="}) {
    auto answer = Call("GET", "/api/v1/users/me/usage" + query);
    EXPECT_EQ(answer.status, 200) << query;
    EXPECT_EQ(answer.body, R"({"code":200,"message":"success","data":[]})"
                           "\n")
        << query;
  }
}

}  // namespace
