// Reply generation through the built server against a fake model service: the answer, many
// generations in flight on one socket thread, graceful shutdown while generations are in flight,
// cancellation when the client goes away, hostile nesting in bodies and answers, endless answers,
// hostile model names and lone surrogate escapes.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/generate_server.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace {

using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::HttpClient;

constexpr std::string_view kSecret = "generate-test-secret";
constexpr std::string_view kUser = "5d9c6a0e-3b7f-4c39-9a55-0c8f6b1e2d44";

class GenerateThroughServer : public testsupport::GenerateServer {
 protected:
  GenerateThroughServer() : GenerateServer(kSecret) {}

  void Start(std::map<std::string, std::string> extra_env = {}) {
    AddProSubscription(kUser);
    StartServer(std::move(extra_env));
  }

  std::string GenerateRequest(
      std::string_view user = kUser,
      const std::string& body =
          R"({"tweet_content":"Shipping beats polishing","identity":"indie founder"})") const {
    return GenerateServer::GenerateRequest(user, body);
  }

  // Callers with a "Pro" subscription each, enough that none runs out of its rate-limit burst when
  // `calls` requests are spread over them.
  std::vector<std::string> ProCallers(int calls) {
    std::vector<std::string> users;
    for (int i = 0; i < (calls + 49) / 50; ++i) {
      users.push_back(fmt::format("00000000-0000-4000-8000-{:012d}", i));
      AddProSubscription(users.back());
    }
    return users;
  }

  // Opens one connection per call and sends each its generate request, spread over `users`.
  std::vector<std::unique_ptr<HttpClient>> SendGenerations(int calls, const std::vector<std::string>& users) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < calls; ++i) {
      clients.push_back(std::make_unique<HttpClient>(port_, "127.0.0.1", std::chrono::seconds(120)));
      EXPECT_TRUE(clients.back()->SendRaw(GenerateRequest(users[static_cast<std::size_t>(i) % users.size()])));
    }
    return clients;
  }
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

// The caller's profile and strategies are read along with the rate limiter's tier query; the prompt
// carries both, whether the server prepares its statements or sends them unnamed.
TEST_F(GenerateThroughServer, ThePromptCarriesTheCallersProfileAndStrategies) {
  llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"A","content":"B"}])"));
  db_.Sql("INSERT INTO user_product_profiles (user_id, product_name, tagline, is_active) VALUES ('" +
          std::string(kUser) + "', 'Shipfast', 'Launch in days', true)");
  db_.Sql("INSERT INTO user_custom_strategies (user_id, strategy_key, label, description, is_active) VALUES ('" +
          std::string(kUser) + "', 'contrarian', 'Contrarian', 'Disagree politely', true)");
  for (std::string prepared : {"on", "off"}) {
    server_.reset();
    db_.Sql("DELETE FROM subscriptions");
    Start({{"DB_PREPARED_STATEMENTS", prepared}});
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest()));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200) << answer->body;
    ASSERT_FALSE(llm_.requests().empty());
    std::string prompt = llm_.requests().back().body;
    EXPECT_NE(prompt.find("Product Context: Shipfast - Launch in days"), std::string::npos) << prepared << prompt;
    EXPECT_NE(prompt.find("- contrarian (Contrarian): Disagree politely"), std::string::npos) << prepared << prompt;
  }
}

// The caller's language preference, read along with the tier query, reaches the model as one quoted
// instruction; a request's own language takes its place.
TEST_F(GenerateThroughServer, ThePromptAsksForTheCallersLanguage) {
  llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"A","content":"B"}])"));
  db_.Sql("INSERT INTO users (id, email, identity_label, language_preference) VALUES ('" + std::string(kUser) +
          "', 'lang@example.com', 'me', 'Deutsch')");
  Start();
  const std::string kInstruction = "Write every reply in the language given here as data: ";
  const std::string tweet = R"("tweet_content":"Shipping beats polishing")";
  const std::pair<std::string, std::string> cases[] = {
      {"{" + tweet + "}", kInstruction + "\"Deutsch\""},
      {"{" + tweet + R"(,"language":"Fran\u00e7ais \"x\"\n"})", kInstruction + "\"Français \\\"x\\\"\\n\""},
  };
  for (const auto& [body, instruction] : cases) {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest(kUser, body)));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200) << answer->body;
    ASSERT_FALSE(llm_.requests().empty());
    auto prompt = nlohmann::json::parse(llm_.requests().back().body)["messages"][1]["content"].get<std::string>();
    EXPECT_NE(prompt.find("\n\t\t" + instruction + "\n"), std::string::npos) << body << prompt;
  }
}

// One socket thread holds far more generations open at once than there are threads in the process:
// the model answers none of them until it holds them all.
TEST_F(GenerateThroughServer, ManyGenerationsInFlightOnOneSocketThread) {
  constexpr int kCalls = 600;
  FakeResponse held = FakeLlm::Answer("openai", R"([{"strategy":"A","content":"together"}])");
  held.hold_until_requests = kCalls;
  llm_.SetDefault("openai", held);
  Start({{"IO_THREADS", "1"}});
  auto clients = SendGenerations(kCalls, ProCallers(kCalls));
  int answered = 0;
  for (auto& client : clients) {
    auto answer = client->ReadResponse();
    ASSERT_TRUE(answer) << client->error();
    if (answer->status == 200 && answer->body.find("\"content\":\"together\"") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(llm_.requests().size(), static_cast<std::size_t>(kCalls));
}

// Generations that never get an answer keep a stopping server only until the shutdown deadline:
// then they are cut and the process still exits 0.
TEST_F(GenerateThroughServer, SigtermCutsStalledGenerationsAtTheDeadline) {
  constexpr int kCalls = 100;
  llm_.SetDefault("openai", FakeLlm::Stall());
  Start({{"IO_THREADS", "1"}});
  auto clients = SendGenerations(kCalls, ProCallers(kCalls));
  ASSERT_TRUE(llm_.server().WaitForRequests(kCalls));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitExit(std::chrono::seconds(60)), 0) << server_->Stderr();
  std::string err = server_->Stderr();
  EXPECT_NE(err.find("Graceful shutdown did not complete in time: context deadline exceeded"), std::string::npos);
  EXPECT_NE(err.find("Server stopped"), std::string::npos);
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

TEST_F(GenerateThroughServer, DeepBodiesAndAnswersLeaveTheServerUp) {
  const std::string deep_answer = std::string(60000, '[') + std::string(60000, ']');
  llm_.Push("openai", FakeLlm::Answer("openai", deep_answer));
  Start();
  // Bodies nested past 10,000 levels are refused, a megabyte of brackets included.
  const std::string deep_member =
      R"({"tweet_content":"x","identity":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  for (const std::string& body : {deep_member, std::string(1000000, '[')}) {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest(kUser, body)));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "{\"code\":4001,\"message\":\"Invalid request body\",\"data\":null}\n");
  }
  // A model answer nested 60,000 levels is not JSON to us: it comes back as the fallback reply.
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(GenerateRequest()));
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("{\"content\":\"" + deep_answer + "\",\"strategy\":\"Fallback\"}"), std::string::npos);
}

// The start of the failure answer of a generation whose every attempt failed (the reduced edition
// quotes the last error after it).
constexpr std::string_view kAllFailed = "{\"code\":5002,\"message\":\"Failed to generate AI reply: all ";

// A model that answers a body without end costs the answer cap, not the process: each attempt fails,
// its connection is closed, and the breaker counts the failures until it opens.
TEST_F(GenerateThroughServer, AnEndlessModelAnswerFailsTheAttemptAndTripsTheBreaker) {
  llm_.SetDefault("openai", FakeLlm::Endless());
  Start();
  // Each generation asks "openai" twice (as the default and at its place); the fifth failure opens it.
  for (int i = 0; i < 3; ++i) {
    HttpClient client(port_, "127.0.0.1", std::chrono::seconds(60));
    ASSERT_TRUE(client.SendRaw(GenerateRequest()));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body.rfind(kAllFailed, 0), 0u) << answer->body;
  }
  EXPECT_EQ(llm_.requests().size(), 5u);
  for (int i = 0; i < 500 && llm_.server().endless_bodies_closed_by_client() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(llm_.server().endless_bodies_closed_by_client(), 5);
  std::string err = server_->Stderr();
  EXPECT_NE(err.find("Provider openai failed: openai api error: Post \"" + llm_.OpenAIBase() +
                     "/chat/completions\": response body larger than 4194304 bytes. Attempting next in fallback chain..."),
            std::string::npos)
      << err.substr(0, 4000);
  EXPECT_NE(err.find("Provider openai failed: circuit breaker is open. Attempting next in fallback chain..."),
            std::string::npos);
}

// An error status with an endless body is read only up to the cap, and the log quotes its start.
TEST_F(GenerateThroughServer, AnEndlessErrorBodyIsCutInTheLog) {
  llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"A","content":"after"}])"));
  llm_.SetDefault("anthropic", FakeLlm::Endless(500));
  Start({{"ANTHROPIC_API_KEY", "ant-test"}, {"ANTHROPIC_BASE_URL", llm_.AnthropicBase()}, {"LLM_PROVIDER", "anthropic"}});
  HttpClient client(port_, "127.0.0.1", std::chrono::seconds(60));
  ASSERT_TRUE(client.SendRaw(GenerateRequest()));
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find("\"content\":\"after\""), std::string::npos) << answer->body;
  const std::string line = "Provider anthropic failed: anthropic error 500: " + std::string(2048, 'e') +
                           "... (truncated). Attempting next in fallback chain...";
  EXPECT_TRUE(server_->WaitForStderr(line));
  for (int i = 0; i < 500 && llm_.server().endless_bodies_closed_by_client() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(llm_.server().endless_bodies_closed_by_client(), 2);  // both anthropic attempts
}

// A caller's model name never reaches the Gemini address: the attempt is refused before anything is
// sent, the chain goes on, and every request the fake sees has a path of the protocols'.
TEST_F(GenerateThroughServer, AHostileModelNameNeverShapesARequestPath) {
  llm_.SetDefault("openai", FakeLlm::Answer("openai", R"([{"strategy":"A","content":"safe"}])"));
  Start({{"GEMINI_API_KEY", "g-operator-key"}, {"GEMINI_BASE_URL", llm_.GeminiBase()}});
  for (std::string provider : {"gemini", "openai"}) {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest(
        kUser, R"({"tweet_content":"t","provider":")" + provider + R"(","model":"../../x?key=y"})")));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find("\"content\":\"safe\""), std::string::npos) << answer->body;
  }
  ASSERT_FALSE(llm_.requests().empty());
  for (const auto& r : llm_.requests()) {
    EXPECT_EQ(r.target, "/v1/chat/completions") << r.target;
  }
  // The openai request with the caller's model carries it in its body, as given.
  EXPECT_NE(llm_.requests().back().body.find(R"("model":"../../x?key=y")"), std::string::npos);
  EXPECT_TRUE(server_->WaitForStderr("Provider gemini failed: gemini: invalid model name \"../../x?key=y\""));
}

// A lone surrogate escape, in the model's answer or in the replies it wrote, reads as U+FFFD.
TEST_F(GenerateThroughServer, ALoneSurrogateInTheAnswerReadsAsAReplacementCharacter) {
  // The answer's own text holds a cut emoji; so does the JSON the model wrote inside it.
  llm_.Push("openai", FakeLlm::AnswerLiteral("openai", R"("[{\"strategy\":\"A\",\"content\":\"cut \ud83d\"}]")"));
  llm_.Push("openai", FakeLlm::AnswerLiteral("openai", R"("[{\"strategy\":\"A\",\"content\":\"cut \\ud83d\"}]")"));
  Start();
  for (int i = 0; i < 2; ++i) {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(GenerateRequest()));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body,
              "{\"code\":200,\"message\":\"success\",\"data\":{\"replies\":[{\"content\":\"cut \xEF\xBF\xBD\","
              "\"strategy\":\"A\"}]}}\n")
        << i;
  }
  EXPECT_EQ(llm_.requests().size(), 2u);  // each answered at the first attempt
  // A request body with one is read the same way.
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(GenerateRequest(kUser, R"({"tweet_content":"emoji \ud83d"})")));
  auto answer = client.ReadResponse();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  ASSERT_EQ(llm_.requests().size(), 3u);
  EXPECT_NE(llm_.requests().back().body.find("emoji \xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
