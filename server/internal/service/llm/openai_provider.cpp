#include "service/llm/openai_provider.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace service::llm {
namespace {

std::string EncodeRequest(const ChatCompletionRequest& request) {
  platform::json::Writer w;
  w.BeginObject().Key("model").String(request.model).Key("messages").BeginArray();
  for (const auto& m : request.messages) {
    w.BeginObject().Key("role").String(m.role);
    if (!m.content.empty()) {
      w.Key("content").String(m.content);
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// The service's own explanation from an error body, {"error": {"message": "..."}} or
// {"error": "..."}; empty when the body holds none.
std::string ServiceMessage(const std::string& body) {
  auto doc = detail::DecodeFirstValue(body);
  if (!doc.ok() || !doc->is_object()) {
    return {};
  }
  auto it = doc->find("error");
  if (it == doc->end()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  if (it->is_object()) {
    auto msg = it->find("message");
    if (msg != it->end() && msg->is_string()) {
      return msg->get<std::string>();
    }
  }
  return {};
}

platform::Result<ChatCompletionResponse> DecodeResponse(const std::string& body) {
  auto doc = detail::DecodeFirstValue(body);
  if (!doc.ok()) {
    return doc.error();
  }
  auto choices = detail::ListField(*doc, "choices");
  if (!choices.ok()) {
    return choices.error();
  }
  ChatCompletionResponse out;
  for (const auto& choice : **choices) {
    auto message = detail::ObjectField(choice, "message");
    if (!message.ok()) {
      return message.error();
    }
    auto role = detail::StringField(**message, "role");
    auto content = detail::StringField(**message, "content");
    if (!role.ok()) {
      return role.error();
    }
    if (!content.ok()) {
      return content.error();
    }
    out.choices.push_back({std::move(role.value()), std::move(content.value())});
  }
  return out;
}

}  // namespace

ChatCompletionsClient::ChatCompletionsClient(std::string apiKey, std::string baseURL)
    : apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') {
    baseURL_.pop_back();
  }
}

platform::Result<ChatCompletionResponse> ChatCompletionsClient::CreateChatCompletion(
    const platform::Context& ctx, const ChatCompletionRequest& request) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.headers.Add("Authorization", "Bearer " + apiKey_);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  req.body = EncodeRequest(request);
  req.max_body_bytes = kMaxAnswerBytes;

  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    return resp.error();
  }
  if (!resp->body_error.ok()) {
    return resp->body_error.error();
  }
  if (resp->status < 200 || resp->status >= 400) {
    std::string message = ServiceMessage(resp->body);
    if (message.empty()) {
      return platform::Error(fmt::format("status code {}, body: {}", resp->status, detail::Quoted(resp->body)));
    }
    return platform::Error(fmt::format("status code {}, message: {}", resp->status, detail::Quoted(message)));
  }
  return DecodeResponse(resp->body);
}

OpenAIProvider::OpenAIProvider(std::string apiKey, std::string baseURL, std::string name)
    : client_(std::move(apiKey), baseURL.empty() ? std::string(kOpenAIDefaultBaseURL) : std::move(baseURL)),
      name_(std::move(name)) {}

platform::Result<std::string> OpenAIProvider::GenerateReply(const platform::Context& ctx,
                                                            std::string_view model,
                                                            std::string_view systemPrompt,
                                                            std::string_view userPrompt) {
  ChatCompletionRequest request;
  request.model = std::string(model);
  request.messages.push_back({"system", std::string(systemPrompt)});
  request.messages.push_back({"user", std::string(userPrompt)});

  auto resp = client_.CreateChatCompletion(ctx, request);
  if (!resp.ok()) {
    return platform::Error::Wrap(fmt::format("{} api error: {}", name_, resp.error().message()),
                                 resp.error());
  }
  if (resp->choices.empty()) {
    return platform::Error(fmt::format("{} returned no choices", name_));
  }
  return std::move(resp->choices.front().content);
}

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string apiKey, std::string baseURL, std::string name) {
  return std::make_unique<OpenAIProvider>(std::move(apiKey), std::move(baseURL), std::move(name));
}

}  // namespace service::llm
