/*
 * Plays several LLM APIs through one fake HTTP server: the request path decides the provider, and
 * the answer comes from that provider's queue, then its default, then a plain "ok". The static
 * builders produce answers in each provider's own JSON or event-stream shape, plus broken, endless
 * and stalled ones, which a test queues with Push or sets with SetDefault. Streams are built in
 * full beforehand as a list of events, and the server sends each as one chunk. Queues and defaults
 * are shared with the server's connection threads under a mutex.
 */
#include "support/fake_llm.hpp"

#include <nlohmann/json.hpp>

namespace testsupport {

// The callback keeps `this` and runs on the server's threads, so the object must stay at its
// address while the server runs.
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
    // In nlohmann::json a braced list made up of name and value pairs becomes an object, and one
    // more level of braces wraps it in an array. Dropping a level changes the shape without a
    // compile error.
    body = {{"candidates",
             {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"finishReason", "STOP"}}}}};
  } else {
    // Any other provider name, "deepseek" included, gets the OpenAI shape.
    body = {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", text}}},
               {"finish_reason", "stop"}}}}};
  }
  return FakeResponse::Json(200, body.dump());
}

namespace {

// The second line end makes the blank line that closes an event. dump() without an indent writes
// no raw line breaks, so the JSON fits on one data line.
std::string Event(const nlohmann::json& data, std::string_view type = {}, std::string_view eol = "\n") {
  std::string out;
  if (!type.empty()) out.append("event: ").append(type).append(eol);
  out.append("data: ").append(data.dump()).append(eol).append(eol);
  return out;
}

// With the usage chunk asked for, every other chunk carries "usage": null.
nlohmann::json OpenAIChunk(nlohmann::json choices) {
  return {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1},
          {"model", "m"}, {"choices", std::move(choices)}, {"usage", nullptr}};
}

// finish_reason stays null on each delta until the closing one passes a value.
nlohmann::json OpenAIDelta(nlohmann::json delta, nlohmann::json finish = nullptr) {
  return OpenAIChunk({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}});
}

nlohmann::json AnthropicDelta(const std::string& piece) {
  return {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}};
}

std::vector<std::string> AnthropicOpening() {
  return {
      Event({{"type", "message_start"},
             {"message",
              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", nlohmann::json::array()},
               {"model", "m"}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
               {"usage", {{"input_tokens", FakeLlm::kPromptTokens}, {"output_tokens", 1}}}}}},
            "message_start"),
      Event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
            "content_block_start"),
      Event({{"type", "ping"}}, "ping"),
  };
}

FakeResponse EventStream(std::vector<std::string> events, int tokens_per_second, bool hold) {
  FakeResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(events);
  // Whole milliseconds: 30 tokens per second gives 33 ms, and more than 1000 gives 0, meaning no
  // pause. The pause falls between all events, those without text too.
  if (tokens_per_second > 0) r.chunk_interval = std::chrono::milliseconds(1000 / tokens_per_second);
  r.hold_after_chunks = hold;
  return r;
}

}  // namespace

// Cuts the text into pieces of four bytes, each lengthened so that it does not end inside a UTF-8
// character, since dump() throws on invalid UTF-8. "hello" gives "hell" and "o"; "abcé" stays one
// piece of five bytes. Empty text gives no pieces.
std::vector<std::string> FakeLlm::Pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + 4);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

FakeResponse FakeLlm::Stream(std::string_view provider, std::string_view text, int tokens_per_second, bool hold) {
  std::vector<std::string> pieces = Pieces(text);
  // One piece counts as one token, so the usage a client reports can be compared with the number
  // of pieces.
  int completion = static_cast<int>(pieces.size());
  std::vector<std::string> events;
  if (provider == "anthropic") {
    events = AnthropicOpening();
    for (const auto& p : pieces) events.push_back(Event(AnthropicDelta(p), "content_block_delta"));
    // A held stream leaves out its closing events, so the client sees text arrive but no sign of
    // the end.
    if (!hold) {
      events.push_back(Event({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"));
      events.push_back(Event({{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", completion}}}},
                             "message_delta"));
      events.push_back(Event({{"type", "message_stop"}}, "message_stop"));
    }
  } else if (provider == "gemini") {
    int sent = 0;
    for (const auto& p : pieces) {
      ++sent;
      nlohmann::json candidate = {{"content", {{"parts", {{{"text", p}}}}, {"role", "model"}}}, {"index", 0}};
      // There is no separate closing event in this shape, so the last piece carries the finish
      // reason. Empty text therefore produces no events at all.
      if (sent == completion && !hold) candidate["finishReason"] = "STOP";
      events.push_back(Event({{"candidates", {candidate}},
                              {"usageMetadata",
                               {{"promptTokenCount", kPromptTokens}, {"candidatesTokenCount", sent},
                                {"totalTokenCount", kPromptTokens + sent}}},
                              {"modelVersion", "m"}},
                             {}, "\r\n"));
    }
  } else {
    // The first delta carries the role with empty content, so a client has to cope with a delta
    // that adds no text.
    events.push_back(Event(OpenAIDelta({{"role", "assistant"}, {"content", ""}})));
    for (const auto& p : pieces) events.push_back(Event(OpenAIDelta({{"content", p}})));
    if (!hold) {
      events.push_back(Event(OpenAIDelta(nlohmann::json::object(), "stop")));
      // Usage travels in a chunk of its own with an empty choices array, after the finish reason;
      // a reader that takes the first choice unchecked would fail here.
      nlohmann::json usage = OpenAIChunk(nlohmann::json::array());
      usage["usage"] = {{"prompt_tokens", kPromptTokens}, {"completion_tokens", completion},
                        {"total_tokens", kPromptTokens + completion}};
      events.push_back(Event(usage));
      // Written by hand because the marker is not JSON, and Event would put it in quotes.
      events.push_back("data: [DONE]\n\n");
    }
  }
  return EventStream(std::move(events), tokens_per_second, hold);
}

// The error comes as an event after the text, with the status already sent as 200, so a client can
// learn of it only by reading the stream. No closing events follow.
FakeResponse FakeLlm::AnthropicStreamError(std::string_view text, std::string_view type, std::string_view message) {
  std::vector<std::string> events = AnthropicOpening();
  for (const auto& p : Pieces(text)) events.push_back(Event(AnthropicDelta(p), "content_block_delta"));
  events.push_back(Event({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}, "error"));
  return EventStream(std::move(events), 0, false);
}

// The chunks go out as given, so a test can split an event, or even a character, across two of
// them.
FakeResponse FakeLlm::RawStream(std::vector<std::string> chunks) {
  return EventStream(std::move(chunks), 0, false);
}

// The placeholder is replaced together with its quotes, so `literal` must be a whole JSON value
// with quotes of its own if it is a string. This lets a test send escapes that dump() would not
// write, or a null.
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

// The path's ending selects the API. As deepseek shares the OpenAI ending, its prefix tells them
// apart: "/deepseek/chat/completions" is deepseek, "/v1/chat/completions" is openai. An empty
// result means no known endpoint.
std::string FakeLlm::ProviderOf(const RecordedRequest& request) {
  std::string path = request.Path();
  auto ends_with = [&](std::string_view s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with("/chat/completions")) {
    return path.rfind("/deepseek/", 0) == 0 ? "deepseek" : "openai";
  }
  if (ends_with("/messages")) return "anthropic";
  if (ends_with(":generateContent") || ends_with(":streamGenerateContent")) return "gemini";
  return "";
}

FakeResponse FakeLlm::Respond(const RecordedRequest& request) {
  std::string provider = ProviderOf(request);
  // An unknown path is refused before the queues are touched, so it uses up no queued answer.
  if (provider.empty()) return FakeResponse::Text(404, "no such endpoint");
  std::lock_guard lock(mu_);
  if (auto q = queued_.find(provider); q != queued_.end() && !q->second.empty()) {
    // A queued answer serves one request, in the order pushed, whereas a default is copied and
    // stays for the next.
    FakeResponse r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto d = defaults_.find(provider); d != defaults_.end()) return d->second;
  return Answer(provider, "ok");
}

}  // namespace testsupport
