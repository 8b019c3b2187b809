#pragma once
// A fake model service on top of FakeHttpServer that speaks the three protocols the providers use:
// OpenAI chat completions (also for DeepSeek, under its own path prefix), Anthropic messages and
// Gemini generateContent. Answers are scripted per provider; every request is recorded.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace testsupport {

class FakeLlm {
 public:
  FakeLlm();

  // Base addresses to configure each provider with.
  std::string OpenAIBase() const { return server_.url() + "/v1"; }
  std::string DeepSeekBase() const { return server_.url() + "/deepseek/v1"; }
  std::string AnthropicBase() const { return server_.url() + "/v1"; }
  std::string GeminiBase() const { return server_.url() + "/v1beta/models"; }

  // A successful answer carrying `text` in the protocol of `provider`.
  static FakeResponse Answer(std::string_view provider, std::string_view text);
  // The same answer with the text written as the JSON string literal `literal`, quotes included,
  // sent as given (for escapes no encoder writes, such as a lone surrogate).
  static FakeResponse AnswerLiteral(std::string_view provider, std::string_view literal);
  static FakeResponse Stall();
  // Headers and then a body that never ends, until the client closes the connection.
  static FakeResponse Endless(int status = 200);

  // Queues an answer for the next request to `provider`; when none is queued the default answers,
  // and without a default the provider answers the text "ok".
  void Push(std::string_view provider, FakeResponse response);
  void SetDefault(std::string_view provider, FakeResponse response);

  // "openai", "deepseek", "anthropic" or "gemini" from the request's path; empty when none fits.
  static std::string ProviderOf(const RecordedRequest& request);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeResponse Respond(const RecordedRequest& request);

  std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>, std::less<>> queued_;
  std::map<std::string, FakeResponse, std::less<>> defaults_;
  FakeHttpServer server_;  // last: its threads stop before the scripts go away
};

}  // namespace testsupport
