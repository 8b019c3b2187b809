#include "support/fake_llm.hpp"

#include <nlohmann/json.hpp>

namespace testsupport {

FakeLlm::FakeLlm() : server_([this](const RecordedRequest& r) { return Respond(r); }) {}

FakeResponse FakeLlm::Answer(std::string_view provider, std::string_view text) {
  nlohmann::json body;
  if (provider == "anthropic") {
    body = {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", {{{"type", "text"}, {"text", text}}}},
            {"stop_reason", "end_turn"}};
  } else if (provider == "gemini") {
    body = {{"candidates",
             {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}}};
  } else {
    body = {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", text}}},
               {"finish_reason", "stop"}}}}};
  }
  return FakeResponse::Json(200, body.dump());
}

FakeResponse FakeLlm::AnswerLiteral(std::string_view provider, std::string_view literal) {
  constexpr std::string_view kPlaceholder = "\"@@text@@\"";
  FakeResponse r = Answer(provider, "@@text@@");
  r.body.replace(r.body.find(kPlaceholder), kPlaceholder.size(), literal);
  return r;
}

FakeResponse FakeLlm::Endless(int status) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.endless_chunk = std::string(16 * 1024, 'e');
  return r;
}

FakeResponse FakeLlm::Stall() {
  FakeResponse r;
  r.stall = true;
  return r;
}

void FakeLlm::Push(std::string_view provider, FakeResponse response) {
  std::lock_guard lock(mu_);
  queued_[std::string(provider)].push_back(std::move(response));
}

void FakeLlm::SetDefault(std::string_view provider, FakeResponse response) {
  std::lock_guard lock(mu_);
  defaults_[std::string(provider)] = std::move(response);
}

std::string FakeLlm::ProviderOf(const RecordedRequest& request) {
  std::string path = request.Path();
  auto ends_with = [&](std::string_view s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with("/chat/completions")) {
    return path.rfind("/deepseek/", 0) == 0 ? "deepseek" : "openai";
  }
  if (ends_with("/messages")) return "anthropic";
  if (ends_with(":generateContent")) return "gemini";
  return "";
}

FakeResponse FakeLlm::Respond(const RecordedRequest& request) {
  std::string provider = ProviderOf(request);
  if (provider.empty()) return FakeResponse::Text(404, "no such endpoint");
  std::lock_guard lock(mu_);
  if (auto q = queued_.find(provider); q != queued_.end() && !q->second.empty()) {
    FakeResponse r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto d = defaults_.find(provider); d != defaults_.end()) return d->second;
  return Answer(provider, "ok");
}

}  // namespace testsupport
