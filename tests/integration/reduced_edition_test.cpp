// What sets the reduced edition apart from the full server, checked on the built binaries.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::ServerProcess;

// Runs the reduced and the full server binary against a test database and a fake model, and
// compares what each answers and what each sends to the model. Start launches one binary on a new
// port and records that port; Call then sends an authorised request to whichever server Start
// launched last. Tests that compare both editions therefore finish with the reduced server before
// starting the full one, and read the recorded model requests in that order.
constexpr std::string_view kSecret = "reduced-test-secret";
constexpr std::string_view kUser = "0b7e4c52-90a1-4f0e-8d7b-5e6f1a2b3c4d";
// The spelling must match the prompt text exactly, because the tests look for it as a substring.
constexpr std::string_view kStyleLine = "IMMITATE STYLE";

class Editions : public ::testing::Test {
 protected:
  // Assigns the fixture's settings over env, so a caller's value for one of these five keys is
  // lost, while others such as GEMINI_API_KEY pass through. A server that does not come up is a
  // non-fatal failure, and the pointer is still returned.
  std::unique_ptr<ServerProcess> Start(const std::string& binary, std::map<std::string, std::string> env = {}) {
    port_ = testsupport::FreePort();
    env["DATABASE_URL"] = db_.url();
    env["SERVER_PORT"] = std::to_string(port_);
    env["JWT_SECRET"] = std::string(kSecret);
    env["NITTER_BASE_URL"] = "http://127.0.0.1:1";
    env["MONITOR_INTERVAL"] = "1h";
    auto server = std::make_unique<ServerProcess>(ServerProcess::Options{.binary = binary, .env = env});
    EXPECT_TRUE(server->WaitUntilServing(port_)) << server->Stderr();
    return server;
  }

  // Uses port_, which is 0 until Start has run. The token is signed with the secret that Start
  // hands to the server, so the two must stay the same. Callers check the optional before they
  // dereference it.
  std::optional<testsupport::HttpResponse> Call(std::string_view method, std::string_view target,
                                                std::string_view body = {}) {
    return testsupport::Fetch(port_, method, target, {{"Authorization", testsupport::BearerFor(kUser, kSecret)}},
                              body);
  }

  void SetUp() override {
    db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) + "', 'active', 'Pro')");
  }

  testing::TestDb db_;
  FakeLlm llm_;
  int port_ = 0;
};

TEST_F(Editions, ReducedEditionHasNoTweetOrReplyRoutes) {
  struct Route {
    std::string_view method, target;
  };
  // Each entry must be absent from one edition and present in the other, as both loops below walk
  // this table.
  const Route routes[] = {{"GET", "/api/v1/tweets/hot"},
                          {"GET", "/api/v1/tweets/search?keyword=x"},
                          {"POST", "/api/v1/replies/record"},
                          {"GET", "/api/v1/replies"},
                          {"GET", "/api/v1/replies/performance"},
                          {"GET", "/api/v1/users/me/style"}};
  {
    auto reduced = Start(SERVER_REDUCED_BINARY);
    for (const auto& r : routes) {
      auto answer = Call(r.method, r.target, r.method == "POST" ? "{}" : "");
      ASSERT_TRUE(answer) << r.target;
      EXPECT_EQ(answer->status, 404) << r.target;
      // The exact body tells the router's plain answer for an unknown path from a 404 that a
      // handler might give for a missing record.
      EXPECT_EQ(answer->body, "404 page not found\n") << r.target;
    }
  }
  // A learned style, so that the full edition's style route finds one.
  db_.Sql("INSERT INTO user_style_profiles (user_id, tone_preference) VALUES ('" + std::string(kUser) + "', 'terse')");
  auto full = Start(SERVER_BINARY);
  for (const auto& r : routes) {
    auto answer = Call(r.method, r.target, r.method == "POST" ? "{}" : "");
    ASSERT_TRUE(answer) << r.target;
    // Only the route's presence is tested: the empty object posted to the record route need not be
    // accepted.
    EXPECT_NE(answer->status, 404) << r.target;
  }
}

TEST_F(Editions, ReducedEditionSpeaksTheOlderPromptAndGeminiForm) {
  llm_.SetDefault("gemini", FakeLlm::Answer("gemini", R"([{"strategy":"A","content":"B"}])"));
  std::map<std::string, std::string> env = {{"GEMINI_API_KEY", "g-key"}, {"GEMINI_BASE_URL", llm_.GeminiBase()}};
  const std::string body = R"({"tweet_content":"hello"})";
  {
    auto reduced = Start(SERVER_REDUCED_BINARY, env);
    auto answer = Call("POST", "/api/v1/ai/generate", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  {
    auto full = Start(SERVER_BINARY, env);
    auto answer = Call("POST", "/api/v1/ai/generate", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  // Index 0 is the reduced server's request and index 1 the full one's, by the order of the blocks
  // above. A count of two also means that neither server called the model twice for its one reply.
  auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto reduced = nlohmann::json::parse(requests[0].body);
  auto full = nlohmann::json::parse(requests[1].body);

  EXPECT_FALSE(reduced.contains("systemInstruction"));
  // The full edition sends an array here. The ASSERT stops the test before the next line indexes
  // parts by name, which throws on an array.
  ASSERT_TRUE(reduced["system_instruction"]["parts"].is_object());
  EXPECT_EQ(reduced["system_instruction"]["parts"]["text"],
            "You are a professional X (Twitter) ghostwriter. You MUST respond with valid JSON.");
  ASSERT_EQ(reduced["contents"].size(), 1u);
  EXPECT_FALSE(reduced["contents"][0].contains("role"));
  std::string reduced_prompt = reduced["contents"][0]["parts"][0]["text"];
  EXPECT_EQ(reduced_prompt.find(kStyleLine), std::string::npos);

  EXPECT_TRUE(full["systemInstruction"]["parts"].is_array());
  EXPECT_EQ(full["contents"][0]["role"], "user");
  std::string full_prompt = full["contents"][0]["parts"][0]["text"];
  EXPECT_NE(full_prompt.find(kStyleLine), std::string::npos);
  // The two prompts differ by exactly that one line.
  auto at = full_prompt.find("\t\tIMPORTANT: If a specific \"IMMITATE STYLE\"");
  ASSERT_NE(at, std::string::npos);
  // Erases from the line's leading tabs through its newline: with at = 100 and the newline at 180,
  // the count is 180 + 1 - 100 = 81 characters. This changes full_prompt in place, so checks on
  // the whole prompt must come earlier.
  EXPECT_EQ(full_prompt.erase(at, full_prompt.find('\n', at) + 1 - at), reduced_prompt);
}

TEST_F(Editions, ReducedEditionKnowsNoLearnedStyle) {
  llm_.SetDefault("gemini", FakeLlm::Answer("gemini", R"([{"strategy":"A","content":"B"}])"));
  auto reduced = Start(SERVER_REDUCED_BINARY, {{"GEMINI_API_KEY", "g-key"}, {"GEMINI_BASE_URL", llm_.GeminiBase()}});
  db_.Sql("INSERT INTO user_style_profiles (user_id, tone_preference) VALUES ('" + std::string(kUser) + "', 'terse')");
  // An unknown member there: ignored whatever it holds, and no style joins the prompt.
  for (std::string_view use : {"true", "\"yes\""}) {
    auto answer = Call("POST", "/api/v1/ai/generate",
                       R"({"tweet_content":"hello","use_learned_style":)" + std::string(use) + "}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  // The word is the tone stored above and is in neither request body sent here, so finding it
  // would mean that the stored style reached the model.
  for (const auto& request : llm_.requests()) {
    EXPECT_EQ(request.body.find("terse"), std::string::npos);
  }
}

TEST_F(Editions, ReducedEditionQuotesTheLastProviderErrorWhenAllFail) {
  llm_.SetDefault("gemini", FakeResponse::Text(500, "boom"));
  std::map<std::string, std::string> env = {{"GEMINI_API_KEY", "g-key"}, {"GEMINI_BASE_URL", llm_.GeminiBase()}};
  {
    auto reduced = Start(SERVER_REDUCED_BINARY, env);
    auto answer = Call("POST", "/api/v1/ai/generate", R"({"tweet_content":"hello"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    // The provider's status and text reach the client here, while the full edition below gives the
    // same code 5002 without them. Comparing whole bodies also pins the member order and the final
    // newline.
    EXPECT_EQ(answer->body,
              "{\"code\":5002,\"message\":\"Failed to generate AI reply: all LLM providers failed. Last error: "
              "gemini error 500: boom\",\"data\":null}\n");
  }
  auto full = Start(SERVER_BINARY, env);
  auto answer = Call("POST", "/api/v1/ai/generate", R"({"tweet_content":"hello"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body,
            "{\"code\":5002,\"message\":\"Failed to generate AI reply: all providers failed to generate reply\","
            "\"data\":null}\n");
}

TEST_F(Editions, ReducedEditionIgnoresTheLogMirror) {
  testsupport::WorkDir dir;
  std::string log_path = dir.path() + "/mirror.log";
  int port = testsupport::FreePort();
  // Built directly because Start sets no working folder; port_ stays 0, so Call cannot be used in
  // this test.
  ServerProcess server({.binary = SERVER_REDUCED_BINARY,
                        .env = {{"DATABASE_URL", db_.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"LOG_FILE_PATH", log_path}},
                        .work_dir = dir.path()});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitExit(), 0);
  struct stat st {};
  EXPECT_NE(::stat(log_path.c_str(), &st), 0) << "no mirror file is created";
  // The full server, given LOG_FILE_PATH, writes this line to standard output and the file
  // instead.
  EXPECT_NE(server.Stderr().find("Server stopped"), std::string::npos);
  EXPECT_EQ(server.Stdout().find("Server stopped"), std::string::npos);
  EXPECT_EQ(server.Stderr().find("mirrored"), std::string::npos);
}

}  // namespace
