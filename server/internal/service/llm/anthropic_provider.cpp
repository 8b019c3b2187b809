/*
 * Generates text through the Anthropic Messages API, as a whole answer or as a stream. Both ways
 * build their request in Request and differ there only in the stream flag and the accept header.
 * Generate parses the finished body, whereas GenerateStream lets detail::StreamEvents pass events
 * to an EventReader, which collects the text, forwards it to the caller's sink and writes token
 * counts straight into the caller's usage. A streamed result is built only after the status, the
 * closing message_stop and the presence of a content block have been checked, in that order.
 */
#include "service/llm/anthropic_provider.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "service/llm/event_stream.hpp"

namespace service::llm {
namespace {

// The system prompt is a member of its own here, so the message list holds just the one user turn.
// The stream member is left out, not sent as false, for a whole answer.
std::string EncodeRequest(std::string_view model, std::string_view systemPrompt, std::string_view userPrompt,
                          bool stream) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("model").String(model);
  w.Key("max_tokens").Int(1024);
  w.Key("system").String(systemPrompt);
  w.Key("messages").BeginArray();
  w.BeginObject().Key("role").String("user").Key("content").String(userPrompt).EndObject();
  w.EndArray();
  if (stream) {
    w.Key("stream").Bool(true);
  }
  w.EndObject();
  return w.Take();
}

// The members of an event that are read (its name comes with the event itself).
constexpr std::string_view kEventFields[] = {"error", "message", "index", "delta", "usage"};

// Reads the events of a streamed message. Text comes from the text deltas of the first content
// block, as the whole answer reads only its first block.
class EventReader {
 public:
  // Keeps references to both arguments, so the sink and the usage must outlive the reader. Counts
  // written through usage_ stay visible to the caller even when the stream fails later.
  EventReader(const TextSink& onText, TokenUsage& usage) : onText_(onText), usage_(usage) {}

  // Handles one event; a failure returned from here ends the whole call in StreamEvents.
  platform::Status Read(const platform::sse::Event& event) {
    // Tested before decoding, so a ping's data need not be JSON, and whatever follows message_stop
    // is ignored, even an error event.
    if (event.type == "ping" || stopped_) {
      return platform::Status();
    }
    auto doc = detail::DecodeFirstValue(event.data, kEventFields);
    if (!doc.ok()) {
      return doc.error();
    }
    if (!doc->is_object()) {
      return platform::Error("decode response: an event is not an object");
    }
    if (event.type == "error") {
      return Failure(*doc, event.data);
    }
    if (event.type == "message_start") {
      auto message = detail::ObjectField(*doc, "message");
      if (!message.ok()) {
        return message.error();
      }
      usage_ = detail::UsageField(**message, "usage", "input_tokens", "output_tokens");
    } else if (event.type == "content_block_start") {
      // Set for a block of whatever type. An answer whose blocks bring no text therefore succeeds
      // with an empty string, and only one without blocks counts as empty content.
      any_block_ = true;
    } else if (event.type == "content_block_delta") {
      return Delta(*doc);
    } else if (event.type == "message_delta") {
      // Its output count is the total so far; the input count comes with message_start.
      TokenUsage later = detail::UsageField(*doc, "usage", "input_tokens", "output_tokens");
      // A zero leaves the earlier count alone. With 25 in and 1 out from message_start, a later 0
      // in and 40 out gives 25 and 40; the output is replaced, not added up to 41.
      if (later.prompt_tokens != 0) usage_.prompt_tokens = later.prompt_tokens;
      if (later.completion_tokens != 0) usage_.completion_tokens = later.completion_tokens;
    } else if (event.type == "message_stop") {
      stopped_ = true;
    }
    return platform::Status();
  }

  bool stopped() const { return stopped_; }
  bool any_block() const { return any_block_; }
  std::string& text() { return text_; }

 private:
  // Quotes the error's own message, or the event's raw data when that message is absent or empty,
  // so the error text still shows what arrived.
  static platform::Error Failure(const nlohmann::json& doc, const std::string& data) {
    auto error = detail::ObjectField(doc, "error");
    std::string message;
    if (error.ok()) {
      auto text = detail::StringField(**error, "message");
      if (text.ok()) message = std::move(text.value());
    }
    return platform::Error("anthropic stream error: " + detail::Quoted(message.empty() ? data : message));
  }

  platform::Status Delta(const nlohmann::json& doc) {
    // Deltas of later blocks are dropped before their shape is looked at, so an unexpected form
    // there cannot fail the call.
    if (detail::CountField(doc, "index") != 0) {
      return platform::Status();
    }
    auto delta = detail::ObjectField(doc, "delta");
    if (!delta.ok()) {
      return delta.error();
    }
    auto type = detail::StringField(**delta, "type");
    if (!type.ok()) {
      return type.error();
    }
    // Other kinds of delta carry no answer text and are skipped before "text" is asked for.
    if (*type != "text_delta") {
      return platform::Status();
    }
    auto text = detail::StringField(**delta, "text");
    if (!text.ok()) {
      return text.error();
    }
    if (text->empty()) {
      return platform::Status();
    }
    text_ += *text;
    // A false from the sink asks for a stop. It becomes an error tagged kErrStreamStopped, and
    // StreamEvents then stops reading the body.
    if (!onText_(*text)) {
      return platform::Error(std::string(kErrStreamStopped), kErrStreamStopped);
    }
    return platform::Status();
  }

  const TextSink& onText_;
  TokenUsage& usage_;
  std::string text_;
  bool any_block_ = false;
  bool stopped_ = false;
};

}  // namespace

AnthropicProvider::AnthropicProvider(std::string apiKey, std::string baseURL)
    : apiKey_(std::move(apiKey)),
      baseURL_(baseURL.empty() ? std::string(kAnthropicDefaultBaseURL) : std::move(baseURL)) {}

platform::HttpRequest AnthropicProvider::Request(std::string_view model, std::string_view systemPrompt,
                                                 std::string_view userPrompt, bool stream) const {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/messages";
  req.headers.Add("x-api-key", apiKey_);
  req.headers.Add("anthropic-version", "2023-06-01");
  req.headers.Add("content-type", "application/json");
  if (stream) {
    req.headers.Add("accept", "text/event-stream");
  }
  req.body = EncodeRequest(model, systemPrompt, userPrompt, stream);
  req.max_body_bytes = kMaxAnswerBytes;
  return req;
}

platform::Result<Generation> AnthropicProvider::Generate(const platform::Context& ctx, std::string_view model,
                                                         std::string_view systemPrompt,
                                                         std::string_view userPrompt) {
  platform::HttpRequest req = Request(model, systemPrompt, userPrompt, false);
  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    return resp.error();
  }
  // Checked ahead of the body error: an answer of 500 whose body broke off is still reported as a
  // 500, with the part that arrived.
  if (resp->status != 200) {
    // The body as far as it could be read, cut to what an error text quotes.
    return platform::Error(fmt::format("anthropic error {}: {}", resp->status, detail::Quoted(resp->body)));
  }
  // With status 200 the body has to be complete, since a cut one could not be trusted to hold the
  // full answer.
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
  // Reads the text of every block although only the first is returned, so a block whose text
  // cannot be read fails the call wherever it stands. For blocks "A" and "B" the result is "A".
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
  return Generation{std::move(first), detail::UsageField(*doc, "usage", "input_tokens", "output_tokens")};
}

platform::Result<Generation> AnthropicProvider::GenerateStream(const platform::Context& ctx,
                                                               std::string_view model,
                                                               std::string_view systemPrompt,
                                                               std::string_view userPrompt, const TextSink& onText,
                                                               TokenUsage& usage) {
  // Cleared first, so that a call failing before message_start does not leave the counts of an
  // earlier attempt.
  usage = {};
  platform::HttpRequest req = Request(model, systemPrompt, userPrompt, true);
  EventReader reader(onText, usage);
  auto end = detail::StreamEvents(client_, ctx, req, [&](const platform::sse::Event& e) { return reader.Read(e); });
  if (!end.ok()) {
    return end.error();
  }
  if (end->status != 200) {
    return platform::Error(fmt::format("anthropic error {}: {}", end->status, detail::Quoted(end->error_body)));
  }
  // The connection may close in good order before the message is finished. Only message_stop
  // proves that the text is whole, so without it the collected part is not returned as an answer.
  if (!reader.stopped()) {
    return platform::Error("decode stream: the stream ended before message_stop");
  }
  if (!reader.any_block()) {
    return platform::Error("anthropic returned empty content");
  }
  // The text is moved out, so the reader must not be used after this; the usage is copied, as the
  // caller's object keeps the same counts.
  return Generation{std::move(reader.text()), usage};
}

std::unique_ptr<AnthropicProvider> NewAnthropicProvider(std::string apiKey, std::string baseURL) {
  return std::make_unique<AnthropicProvider>(std::move(apiKey), std::move(baseURL));
}

}  // namespace service::llm
