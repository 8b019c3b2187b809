// Reply generation through the built server against a fake model service: the answer, graceful
// shutdown while a generation is in flight, and cancellation when the client goes away.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::HttpClient;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "generate-test-secret";
constexpr std::string_view kUser = "5d9c6a0e-3b7f-4c39-9a55-0c8f6b1e2d44";

class GenerateThroughServer : public ::testing::Test {
 protected:
  void Start() {
    port_ = testsupport::FreePort();
    db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) + "', 'active', 'Pro')");
    server_.emplace(ServerProcess::Options{.env = {{"DATABASE_URL", db_.url()},
                                                   {"SERVER_PORT", std::to_string(port_)},
                                                   {"JWT_SECRET", std::string(kSecret)},
                                                   {"OPENAI_API_KEY", "sk-test"},
                                                   {"OPENAI_BASE_URL", llm_.OpenAIBase()},
                                                   {"NITTER_BASE_URL", "http://127.0.0.1:1"},
                                                   {"MONITOR_INTERVAL", "1h"}}});
    ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
  }

  std::string GenerateRequest() const {
    std::string body = R"({"tweet_content":"Shipping beats polishing","identity":"indie founder"})";
    return "POST /api/v1/ai/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           testsupport::BearerFor(kUser, kSecret) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testing::TestDb db_;
  FakeLlm llm_;
  int port_ = 0;
  std::optional<ServerProcess> server_;
};

TEST_F(GenerateThroughServer, ReturnsTheParsedReplies) {
  llm_.SetDefault("openai", FakeLlm::Answer("openai", "```json\n[{\"strategy\":\"Data-driven\",\"content\":\"42% agree\"}]\n```"));
  Start();
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(GenerateRequest()));
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"replies\":[{\"content\":\"42% agree\",\"strategy\":"
            "\"Data-driven\"}]}}\n");
  ASSERT_EQ(llm_.requests().size(), 1u);
  EXPECT_NE(llm_.requests()[0].body.find("Shipping beats polishing"), std::string::npos);
  EXPECT_TRUE(server_->WaitForStderr("Routing request to LLM Provider: openai (Model: gpt-4o-mini)"));
}

TEST_F(GenerateThroughServer, SigtermLetsTheRunningRequestFinish) {
  FakeResponse slow = FakeLlm::Answer("openai", R"([{"strategy":"A","content":"done"}])");
  slow.delay = std::chrono::milliseconds(1500);
  llm_.SetDefault("openai", slow);
  Start();
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(GenerateRequest()));
  ASSERT_TRUE(llm_.server().WaitForRequests(1));
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForStderr("Start shutdown... signal: terminated"));
  server_->Signal(SIGINT);  // a second signal while stopping changes nothing

  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"content\":\"done\""), std::string::npos);
  EXPECT_EQ(server_->WaitExit(), 0) << server_->Stderr();
  std::string err = server_->Stderr();
  EXPECT_NE(err.find("Server stopped"), std::string::npos);
  EXPECT_EQ(err.find("Graceful shutdown did not complete in time"), std::string::npos);
  EXPECT_EQ(err.find("signal: interrupt"), std::string::npos);
}

TEST_F(GenerateThroughServer, ClientLeavingEndsEveryRemainingAttempt) {
  llm_.SetDefault("openai", FakeLlm::Stall());
  Start();
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest()));
    ASSERT_TRUE(llm_.server().WaitForRequests(1));
  }  // the client goes away while the model stalls
  // Both openai attempts of the chain fail at once instead of after their 30-second limits.
  auto failed = "Provider openai failed: ";
  ASSERT_TRUE(server_->WaitForStderr("Provider deepseek bypassed (not configured)")) << server_->Stderr();
  std::string err = server_->Stderr();
  std::size_t first = err.find(failed);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.find(failed, first + 1), std::string::npos);
  EXPECT_TRUE(server_->WaitForStdout("\"POST http://127.0.0.1/api/v1/ai/generate HTTP/1.1\" from "));
}

}  // namespace
