#include "service/llm/anthropic_provider.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace service::llm {
namespace {

std::string EncodeRequest(std::string_view model, std::string_view systemPrompt,
                          std::string_view userPrompt) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("model").String(model);
  w.Key("max_tokens").Int(1024);
  w.Key("system").String(systemPrompt);
  w.Key("messages").BeginArray();
  w.BeginObject().Key("role").String("user").Key("content").String(userPrompt).EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string apiKey, std::string baseURL)
    : apiKey_(std::move(apiKey)),
      baseURL_(baseURL.empty() ? std::string(kAnthropicDefaultBaseURL) : std::move(baseURL)) {}

platform::Result<std::string> AnthropicProvider::GenerateReply(const platform::Context& ctx,
                                                               std::string_view model,
                                                               std::string_view systemPrompt,
                                                               std::string_view userPrompt) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/messages";
  req.headers.Add("x-api-key", apiKey_);
  req.headers.Add("anthropic-version", "2023-06-01");
  req.headers.Add("content-type", "application/json");
  req.body = EncodeRequest(model, systemPrompt, userPrompt);
  req.max_body_bytes = kMaxAnswerBytes;

  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    return resp.error();
  }
  if (resp->status != 200) {
    // The body as far as it could be read, cut to what an error text quotes.
    return platform::Error(fmt::format("anthropic error {}: {}", resp->status, detail::Quoted(resp->body)));
  }
  if (!resp->body_error.ok()) {
    return resp->body_error.error();
  }

  auto doc = detail::DecodeFirstValue(resp->body);
  if (!doc.ok()) {
    return doc.error();
  }
  auto content = detail::ListField(*doc, "content");
  if (!content.ok()) {
    return content.error();
  }
  std::string first;
  for (std::size_t i = 0; i < (*content)->size(); ++i) {
    auto text = detail::StringField((**content)[i], "text");
    if (!text.ok()) {
      return text.error();
    }
    if (i == 0) {
      first = std::move(text.value());
    }
  }
  if ((*content)->empty()) {
    return platform::Error("anthropic returned empty content");
  }
  return first;
}

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string apiKey, std::string baseURL) {
  return std::make_unique<AnthropicProvider>(std::move(apiKey), std::move(baseURL));
}

}  // namespace service::llm
