#pragma once
// A fake model service on top of FakeHttpServer that speaks the three protocols the providers use:
// OpenAI chat completions (also for DeepSeek, under its own path prefix), Anthropic messages and
// Gemini generateContent, each also in its streaming form (server-sent events in the shapes the real
// services send, at a set token rate). Answers are scripted per provider; every request is recorded.

#include <chrono>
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

  // Token counts every streamed answer (and Answer) reports: the prompt's, and one per piece.
  static constexpr int kPromptTokens = 21;
  // The pieces a streamed answer sends `text` in: about four bytes each, never splitting a character.
  static std::vector<std::string> Pieces(std::string_view text);
  // `text` streamed in the protocol of `provider`, one piece per event and `tokens_per_second`
  // events a second (0: all at once): OpenAI chunks ending with the usage chunk and "[DONE]";
  // Anthropic's message_start, content_block_start, a ping, the text deltas, content_block_stop,
  // message_delta and message_stop; Gemini responses with their running usageMetadata, lines
  // ending in "\r\n". With `hold`, the events up to the last text piece go out and the stream
  // then never ends, until the client leaves.
  static FakeResponse Stream(std::string_view provider, std::string_view text, int tokens_per_second = 0,
                             bool hold = false);
  // Anthropic's stream that breaks off after `text` with an error event.
  static FakeResponse AnthropicStreamError(std::string_view text, std::string_view type, std::string_view message);
  // A 200 event stream of exactly these chunks (for malformed streams).
  static FakeResponse RawStream(std::vector<std::string> chunks);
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
