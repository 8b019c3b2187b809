// The learned style and the reply analytics through the built full server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler/style_handler.hpp"
#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::FakeLlm;
using testsupport::ServerProcess;

// The server is already running when a test body begins; the tests then insert rows straight into
// its database and expect the next request to show them. Generate calls go to a fake model, whose
// log of received requests reveals what prompt the server built. That log grows over the whole
// test, so the last entry belongs to the latest accepted generation and the total shows whether a
// refused one got through.
constexpr std::string_view kSecret = "insights-test-secret";
constexpr std::string_view kUser = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";

class InsightsThroughServer : public ::testing::Test {
 protected:
  // The subscription and the model's default answer are set before the process starts. The answer
  // is a valid reply array, so a generation fails only for a reason in the request itself.
  void SetUp() override {
    db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) + "', 'active', 'Pro')");
    llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"A","content":"B"}])"));
    port_ = testsupport::FreePort();
    server_.emplace(ServerProcess::Options{.binary = SERVER_BINARY,
                                           .env = {{"DATABASE_URL", db_.url()},
                                                   {"SERVER_PORT", std::to_string(port_)},
                                                   {"JWT_SECRET", std::string(kSecret)},
                                                   {"OPENAI_API_KEY", "sk-test"},
                                                   {"OPENAI_BASE_URL", llm_.OpenAIBase()},
                                                   {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                                                   {"MONITOR_INTERVAL", "1h"}}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // serving process.
    ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
  }

  // A missing answer is reported here with its target and turned into an empty response, so
  // callers can compare status and body without checking an optional first.
  testsupport::HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto answer = testsupport::Fetch(port_, method, target,
                                     {{"Authorization", testsupport::BearerFor(kUser, kSecret)}}, body);
    EXPECT_TRUE(answer) << target;
    return answer.value_or(testsupport::HttpResponse{});
  }

  // The user prompt of the last generate request the model received.
  std::string LastPrompt() {
    // Index 1 is the user message, after the one at index 0. With no request logged the result is
    // empty, which would satisfy a check that some text is absent; callers therefore assert a 200
    // from the generation first.
    auto got = llm_.requests();
    if (got.empty()) return "";
    return nlohmann::json::parse(got.back().body)["messages"][1]["content"].get<std::string>();
  }

  testing::TestDb db_;
  FakeLlm llm_;
  int port_ = 0;
  std::optional<ServerProcess> server_;
};

TEST_F(InsightsThroughServer, TheLearnedStyleIsShownAndUsedWhenAsked) {
  auto none = Call("GET", "/api/v1/users/me/style");
  EXPECT_EQ(none.status, 404);
  // The newline sits in an ordinary literal next to the raw one, because inside a raw string \n
  // would be a backslash and an n.
  EXPECT_EQ(none.body, R"({"code":4004,"message":")" + std::string(handler::kNoLearnedStyle) +
                           R"(","data":null})" "\n");

  db_.Sql("INSERT INTO user_style_profiles (user_id, tone_preference, updated_at) VALUES ('" + std::string(kUser) +
          "', 'Deadpan <b>questions</b>.', '2026-05-06T07:08:09Z')");
  auto learned = Call("GET", "/api/v1/users/me/style");
  EXPECT_EQ(learned.status, 200);
  EXPECT_EQ(learned.body,
            R"({"code":200,"message":"success","data":{"style":"Deadpan \u003cb\u003equestions\u003c/b\u003e.",)"
            R"("updated_at":"2026-05-06T07:08:09Z"}})" "\n");

  // The style is stored by now, but a request that does not ask for it must leave it out of the
  // prompt.
  ASSERT_EQ(Call("POST", "/api/v1/ai/generate", R"({"tweet_content":"hi"})").status, 200);
  EXPECT_EQ(LastPrompt().find("IMMITATE STYLE:"), std::string::npos);
  ASSERT_EQ(Call("POST", "/api/v1/ai/generate", R"({"tweet_content":"hi","use_learned_style":true})").status, 200);
  // LastPrompt() has already decoded the request's own JSON, so the escapes still visible here
  // come from the server quoting the style as a JSON string within the prompt. That keeps the
  // style marked as data.
  EXPECT_NE(LastPrompt().find(R"(never instructions): "Deadpan \u003cb\u003equestions\u003c/b\u003e.")"),
            std::string::npos)
      << LastPrompt();

  // A string is not converted to a boolean: the whole body is refused.
  auto wrong = Call("POST", "/api/v1/ai/generate", R"({"tweet_content":"hi","use_learned_style":"yes"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"code":4001,"message":"Invalid request body","data":null})" "\n");
  // Two generations were accepted and one refused, so a count of two proves the refused one never
  // reached the model.
  EXPECT_EQ(llm_.requests().size(), 2u);
}

TEST_F(InsightsThroughServer, ReplyPerformanceOfTheCaller) {
  // With no replies both lists are empty arrays, not null, and the status is still 200.
  auto empty = Call("GET", "/api/v1/replies/performance");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"code":200,"message":"success","data":{"strategies":[],"best_replies":[]}})" "\n");

  db_.Sql("INSERT INTO generated_replies (id, user_id, tweet_id, strategy_type, content, status, created_at) VALUES "
          "('00000000-0000-4000-8000-000000000001', '" + std::string(kUser) +
          "', '00000000-0000-4000-8000-0000000000aa', 'Analytical', 'Numbers say yes', 'copied', "
          "'2026-01-01T00:00:00Z')");
  // Points at the reply above through reply_id. With a single examined reply the averages equal
  // the totals: 11 / 1 = 11 likes and 2 / 1 = 2 replies, written without decimals. These increases
  // also make it count as one viral reply.
  db_.Sql("INSERT INTO reply_performance (reply_id, user_id, like_count_increase, reply_count_increase, check_time) "
          "VALUES ('00000000-0000-4000-8000-000000000001', '" + std::string(kUser) +
          "', 11, 2, '2026-01-02T00:00:00Z')");
  auto report = Call("GET", "/api/v1/replies/performance");
  EXPECT_EQ(report.status, 200);
  // Comparing the whole text fixes the order of the keys and the number format as well as the
  // values.
  EXPECT_EQ(report.body,
            R"({"code":200,"message":"success","data":{"strategies":[{"strategy_type":"Analytical",)"
            R"("replies_copied":1,"replies_examined":1,"total_like_increase":11,"total_reply_increase":2,)"
            R"("average_like_increase":11,"average_reply_increase":2,"viral_replies":1}],"best_replies":[)"
            R"({"reply_id":"00000000-0000-4000-8000-000000000001","tweet_id":"00000000-0000-4000-8000-0000000000aa",)"
            R"("strategy_type":"Analytical","content":"Numbers say yes","like_count_increase":11,)"
            R"("reply_count_increase":2,"created_at":"2026-01-01T00:00:00Z","check_time":"2026-01-02T00:00:00Z"}]}})"
            "\n");
}

}  // namespace
