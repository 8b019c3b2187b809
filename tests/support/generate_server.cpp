#include "support/generate_server.hpp"

#include <utility>

namespace testsupport {

std::map<std::string, std::string> GenerateServer::ServerEnv(int port) const {
  return {{"DATABASE_URL", db_.url()},
          {"SERVER_PORT", std::to_string(port)},
          {"JWT_SECRET", secret_},
          {"OPENAI_API_KEY", "sk-test"},
          {"OPENAI_BASE_URL", llm_.OpenAIBase()},
          {"NITTER_BASE_URL", "http://127.0.0.1:1"},
          {"MONITOR_INTERVAL", "1h"}};
}

std::map<std::string, std::string> GenerateServer::AnthropicEnv() const {
  return {{"ANTHROPIC_API_KEY", "sk-ant-test"}, {"ANTHROPIC_BASE_URL", llm_.AnthropicBase()}};
}

void GenerateServer::StartServer(std::map<std::string, std::string> extra_env) {
  port_ = FreePort();
  std::map<std::string, std::string> env = ServerEnv(port_);
  env.merge(ExtraEnv());
  env.merge(extra_env);
  server_.emplace(ServerProcess::Options{.env = std::move(env)});
  ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
}

void GenerateServer::AddProSubscription(std::string_view user) {
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(user) + "', 'active', 'Pro')");
}

std::string GenerateServer::GenerateRequest(std::string_view user, std::string_view body, bool streamed) const {
  return "POST /api/v1/ai/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + Bearer(user) +
         "\r\nContent-Type: application/json\r\n" + (streamed ? "Accept: text/event-stream\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

HttpResponse GenerateServer::Send(int port, const Call& call) const {
  HttpClient client(port);
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", Bearer(call.user)}};
  if (!call.body.empty()) headers.emplace_back("Content-Type", "application/json");
  for (const auto& key : call.idempotency_keys) headers.emplace_back("Idempotency-Key", key);
  if (call.streamed) headers.emplace_back("Accept", "text/event-stream");
  auto answer = client.Request(call.method, call.target, headers, call.body);
  EXPECT_TRUE(answer) << client.error();
  return answer ? *answer : HttpResponse{};
}

}  // namespace testsupport
