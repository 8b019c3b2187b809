/*
 * Turns a prompt pair into one POST to a chat-completions endpoint, and the answer, whole or
 * streamed, back into text and token counts. The provider builds the message list and hands it to
 * its client, which encodes the JSON, sends it and then checks the transport, the status and the
 * body in that order. A whole answer is decoded in one go; a streamed one passes event by event
 * through a reader that lives for one call, feeds the receiver and writes counts straight into the
 * caller's usage. Failures travel back as error results, and the provider puts its own name in
 * front of them.
 */
#include "service/llm/openai_provider.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "service/llm/event_stream.hpp"

namespace service::llm {
namespace {

// Keys are written in a fixed order, which the stream tests compare byte for byte. An empty text
// leaves its key out, so an empty system prompt is sent as {"role":"system"}.
std::string EncodeRequest(const ChatCompletionRequest& request, bool stream = false) {
  platform::json::Writer w;
  w.BeginObject().Key("model").String(request.model).Key("messages").BeginArray();
  for (const auto& m : request.messages) {
    w.BeginObject().Key("role").String(m.role);
    if (!m.content.empty()) {
      w.Key("content").String(m.content);
    }
    w.EndObject();
  }
  w.EndArray();
  if (stream) {
    w.Key("stream").Bool(true);
    // Without this option the service streams no usage chunk, and the counts of a streamed call
    // would stay zero.
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
  w.EndObject();
  return w.Take();
}

// The service's own explanation in a decoded body, {"error": {"message": "..."}} or
// {"error": "..."}; empty when it holds none.
std::string ServiceMessage(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return {};
  }
  auto it = doc.find("error");
  if (it == doc.end()) {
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

// A body that is not JSON, such as a proxy's HTML page, gives an empty message here, which makes
// StatusError quote the body itself instead.
std::string ServiceMessage(const std::string& body) {
  auto doc = detail::DecodeFirstValue(body);
  return doc.ok() ? ServiceMessage(*doc) : std::string();
}

// Status 429 with {"error":{"message":"slow down"}} reads "status code 429, message: slow down".
// Both forms pass through Quoted, so a huge body cannot fill the error.
platform::Error StatusError(int status, const std::string& body) {
  std::string message = ServiceMessage(body);
  if (message.empty()) {
    return platform::Error(fmt::format("status code {}, body: {}", status, detail::Quoted(body)));
  }
  return platform::Error(fmt::format("status code {}, message: {}", status, detail::Quoted(message)));
}

// A missing or null "choices" decodes to an empty list, which Generate then reports. One malformed
// choice fails the whole answer, even when it is not the first.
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
  // The first star opens the Result, the second follows a pointer into `doc`, so `doc` has to
  // outlive the loop.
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
  out.usage = detail::UsageField(*doc, "usage", "prompt_tokens", "completion_tokens");
  return out;
}

// The members of a chunk that are read; its ids, model and fingerprint are not.
constexpr std::string_view kChunkFields[] = {"error", "choices", "usage"};

// Reads the chunks of a streamed completion, one event each, up to "[DONE]".
class ChunkReader {
 public:
  // Keeps references only: the receiver and the usage must outlive the reader, as the arguments of
  // StreamChatCompletion do.
  ChunkReader(const TextSink& onContent, TokenUsage& usage) : onContent_(onContent), usage_(usage) {}

  platform::Status Read(const platform::sse::Event& event) {
    // Whatever follows the end mark is dropped undecoded, so it cannot fail an answer that is
    // already complete.
    if (done_) {
      return platform::Status();
    }
    // Compared before decoding, because the mark is not valid JSON and would be reported as a
    // malformed chunk.
    if (event.data == "[DONE]") {
      done_ = true;
      return platform::Status();
    }
    // A member left out of kChunkFields looks absent below, so a newly read field has to be added
    // there too.
    auto doc = detail::DecodeFirstValue(event.data, kChunkFields);
    if (!doc.ok()) {
      return doc.error();
    }
    // Tested before the choices: a chunk with only an error has none and would otherwise pass as
    // an empty one.
    if (doc->is_object() && doc->contains("error")) {
      std::string message = ServiceMessage(*doc);
      return platform::Error("stream error: " + detail::Quoted(message.empty() ? event.data : message));
    }
    auto choices = detail::ListField(*doc, "choices");
    if (!choices.ok()) {
      return choices.error();
    }
    for (const auto& choice : **choices) {
      if (auto st = ReadChoice(choice); !st.ok()) {
        return st;
      }
    }
    // Every chunk may carry "usage": null; the counts come in the last one.
    if (auto it = doc->find("usage"); it != doc->end() && it->is_object()) {
      usage_ = detail::UsageField(*doc, "usage", "prompt_tokens", "completion_tokens");
    }
    return platform::Status();
  }

  bool done() const { return done_; }
  ChatCompletionStream& result() { return result_; }

 private:
  // Only the first choice is read, as the whole answer reads only its first.
  platform::Status ReadChoice(const nlohmann::json& choice) {
    // A missing index counts as 0, so a service that omits it is still read. A chunk for index 1
    // is skipped and does not set any_choice.
    if (choice.is_object() && detail::CountField(choice, "index") != 0) {
      return platform::Status();
    }
    auto delta = detail::ObjectField(choice, "delta");
    if (!delta.ok()) {
      return delta.error();
    }
    auto content = detail::StringField(**delta, "content");
    if (!content.ok()) {
      return content.error();
    }
    // Set before the check for empty text: a chunk with only a role still proves a choice, so an
    // empty answer succeeds instead of failing with "returned no choices".
    result_.any_choice = true;
    if (content->empty()) {
      return platform::Status();
    }
    result_.content += *content;
    if (!onContent_(*content)) {
      return platform::Error(std::string(kErrStreamStopped), kErrStreamStopped);
    }
    return platform::Status();
  }

  const TextSink& onContent_;
  TokenUsage& usage_;
  ChatCompletionStream result_;
  bool done_ = false;
};

}  // namespace

ChatCompletionsClient::ChatCompletionsClient(std::string apiKey, std::string baseURL)
    : apiKey_(std::move(apiKey)), baseURL_(std::move(baseURL)) {
  // "host/v1//" becomes "host/v1", so the joined path has exactly one slash.
  while (!baseURL_.empty() && baseURL_.back() == '/') {
    baseURL_.pop_back();
  }
}

platform::HttpRequest ChatCompletionsClient::PostOf(const ChatCompletionRequest& request, bool stream) const {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/chat/completions";
  req.headers.Add("Authorization", "Bearer " + apiKey_);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", stream ? "text/event-stream" : "application/json");
  req.body = EncodeRequest(request, stream);
  return req;
}

platform::Result<ChatCompletionResponse> ChatCompletionsClient::CreateChatCompletion(
    const platform::Context& ctx, const ChatCompletionRequest& request) {
  platform::HttpRequest req = PostOf(request, false);
  req.max_body_bytes = kMaxAnswerBytes;

  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    return resp.error();
  }
  // Checked before the status and the decoding, so a body that was cut short or too long is never
  // parsed as an answer.
  if (!resp->body_error.ok()) {
    return resp->body_error.error();
  }
  if (resp->status < 200 || resp->status >= 400) {
    return StatusError(resp->status, resp->body);
  }
  return DecodeResponse(resp->body);
}

platform::Result<ChatCompletionStream> ChatCompletionsClient::StreamChatCompletion(
    const platform::Context& ctx, const ChatCompletionRequest& request, const TextSink& onContent,
    TokenUsage& usage) {
  platform::HttpRequest req = PostOf(request, true);

  ChunkReader reader(onContent, usage);
  auto end = detail::StreamEvents(http_, ctx, req, [&](const platform::sse::Event& e) { return reader.Read(e); });
  if (!end.ok()) {
    return end.error();
  }
  // Must come before the check for the end mark, or a 429 would be reported as a stream that ended
  // early. A 3xx is an error here too, unlike in the whole call.
  if (end->status < 200 || end->status >= 300) {
    return StatusError(end->status, end->error_body);
  }
  // A connection that closes quietly may have cut the answer, so only the mark proves it whole.
  // Pieces already passed on stay with the receiver.
  if (!reader.done()) {
    return platform::Error("decode stream: the stream ended before [DONE]");
  }
  return std::move(reader.result());
}

OpenAIProvider::OpenAIProvider(std::string apiKey, std::string baseURL, std::string name)
    : client_(std::move(apiKey), baseURL.empty() ? std::string(kOpenAIDefaultBaseURL) : std::move(baseURL)),
      name_(std::move(name)) {}

namespace {

ChatCompletionRequest ReplyRequest(std::string_view model, std::string_view systemPrompt,
                                   std::string_view userPrompt) {
  ChatCompletionRequest request;
  request.model = std::string(model);
  request.messages.push_back({"system", std::string(systemPrompt)});
  request.messages.push_back({"user", std::string(userPrompt)});
  return request;
}

}  // namespace

platform::Result<Generation> OpenAIProvider::Generate(const platform::Context& ctx, std::string_view model,
                                                      std::string_view systemPrompt,
                                                      std::string_view userPrompt) {
  auto resp = client_.CreateChatCompletion(ctx, ReplyRequest(model, systemPrompt, userPrompt));
  if (!resp.ok()) {
    return platform::Error::Wrap(fmt::format("{} api error: {}", name_, resp.error().message()),
                                 resp.error());
  }
  if (resp->choices.empty()) {
    return platform::Error(fmt::format("{} returned no choices", name_));
  }
  return Generation{std::move(resp->choices.front().content), resp->usage};
}

platform::Result<Generation> OpenAIProvider::GenerateStream(const platform::Context& ctx, std::string_view model,
                                                            std::string_view systemPrompt,
                                                            std::string_view userPrompt, const TextSink& onText,
                                                            TokenUsage& usage) {
  // Clears counts left from an earlier call, so a failure before any usage arrives reads as zero.
  usage = {};
  auto got = client_.StreamChatCompletion(ctx, ReplyRequest(model, systemPrompt, userPrompt), onText, usage);
  if (!got.ok()) {
    return platform::Error::Wrap(fmt::format("{} api error: {}", name_, got.error().message()), got.error());
  }
  if (!got->any_choice) {
    return platform::Error(fmt::format("{} returned no choices", name_));
  }
  return Generation{std::move(got->content), usage};
}

std::unique_ptr<OpenAIProvider> NewOpenAIProvider(std::string apiKey, std::string baseURL, std::string name) {
  return std::make_unique<OpenAIProvider>(std::move(apiKey), std::move(baseURL), std::move(name));
}

}  // namespace service::llm
