/*
 * Generates text through the Gemini API, as a whole answer or as a stream. The public Generate and
 * GenerateStream wrap Call and Stream, so that their errors pass through Masked: the API key
 * travels in the request's address, which error texts may quote. Both inner methods check the
 * model name before they put it into that address. Stream hands its events to an EventReader,
 * which collects the text, forwards it to the caller's sink and keeps the caller's usage up to
 * date.
 */
#include "service/llm/gemini_provider.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "edition.hpp"
#include "platform/json/writer.hpp"
#include "service/llm/event_stream.hpp"

namespace service::llm {
namespace {

// Takes the place of the API key in error texts.
constexpr std::string_view kMask = "***";

#if SERVER_REDUCED
// The older request form: "system_instruction" holding one parts object, and a content without a role.
std::string EncodeRequest(std::string_view systemPrompt, std::string_view userPrompt) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("system_instruction").BeginObject();
  w.Key("parts").BeginObject().Key("text").String(systemPrompt).EndObject();
  w.EndObject();
  w.Key("contents").BeginArray().BeginObject();
  w.Key("parts").BeginArray().BeginObject().Key("text").String(userPrompt).EndObject().EndArray();
  w.EndObject().EndArray();
  w.EndObject();
  return w.Take();
}
#else
// Here "parts" is an array in the system instruction too, and the user's content names its role.
// It has the same signature as the form above, so Call and Stream need not know which one was
// built.
std::string EncodeRequest(std::string_view systemPrompt, std::string_view userPrompt) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("systemInstruction").BeginObject();
  w.Key("parts").BeginArray().BeginObject().Key("text").String(systemPrompt).EndObject().EndArray();
  w.EndObject();
  w.Key("contents").BeginArray().BeginObject();
  w.Key("role").String("user");
  w.Key("parts").BeginArray().BeginObject().Key("text").String(userPrompt).EndObject().EndArray();
  w.EndObject().EndArray();
  w.EndObject();
  return w.Take();
}
#endif

// Replaces the matches from left to right and resumes behind the inserted text, so a replacement
// that itself contains the searched text cannot loop. For "a=k&b=k" with "k" and "***", the first
// match is at 2, the search goes on at 5, and the result is "a=***&b=***".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, and the loop below would insert the mask
  // without end. An empty API key leads here.
  if (from.empty()) {
    return text;
  }
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TokenUsage Usage(const nlohmann::json& doc) {
  return detail::UsageField(doc, "usageMetadata", "promptTokenCount", "candidatesTokenCount");
}

// The members of an event that are read; its model version and response id are not.
constexpr std::string_view kEventFields[] = {"error", "candidates", "usageMetadata"};

// Reads the events of a streamed answer; each is a whole response with the next part of the text.
// Text comes from the first candidate, as the whole answer reads only its first.
class EventReader {
 public:
  // Holds references only: the sink and the usage have to live as long as the reader.
  EventReader(const TextSink& onText, TokenUsage& usage) : onText_(onText), usage_(usage) {}

  // Handles one event: errors first, then the counts, then the text. A failure returned from here
  // ends the stream.
  platform::Status Read(const platform::sse::Event& event) {
    auto doc = detail::DecodeFirstValue(event.data, kEventFields);
    if (!doc.ok()) {
      return doc.error();
    }
    // Comes before the candidates are read, so that an error event is reported with its own data
    // and not as a problem with the candidate list.
    if (doc->is_object() && doc->contains("error")) {
      return platform::Error("gemini stream error: " + detail::Quoted(event.data));
    }
    auto candidates = detail::ListField(*doc, "candidates");
    if (!candidates.ok()) {
      return candidates.error();
    }
    // Done before the empty-list return below, so an event that has counts but no candidates still
    // updates them. An event without the member leaves the earlier counts standing. They are
    // running totals, hence assigned and not added: 5 and then 12 output tokens make 12.
    if (auto it = doc->find("usageMetadata"); it != doc->end() && it->is_object()) {
      usage_ = Usage(*doc);  // the counts so far, in every event
    }
    if ((*candidates)->empty()) {
      return platform::Status();
    }
    auto content = detail::ObjectField((**candidates)[0], "content");
    if (!content.ok()) {
      return content.error();
    }
    auto parts = detail::ListField(**content, "parts");
    if (!parts.ok()) {
      return parts.error();
    }
    for (const auto& part : **parts) {
      auto text = detail::StringField(part, "text");
      if (!text.ok()) {
        return text.error();
      }
      // Set before the empty text is skipped: a part with "" counts as content, though the sink
      // never sees it.
      any_part_ = true;
      if (text->empty()) {
        continue;
      }
      text_ += *text;
      // The sink returns false to stop. The error's tag lets a caller tell this from a real
      // failure, and Masked carries the tag over.
      if (!onText_(*text)) {
        return platform::Error(std::string(kErrStreamStopped), kErrStreamStopped);
      }
    }
    return platform::Status();
  }

  bool any_part() const { return any_part_; }
  std::string& text() { return text_; }

 private:
  const TextSink& onText_;
  TokenUsage& usage_;
  std::string text_;
  bool any_part_ = false;
};

}  // namespace

GeminiProvider::GeminiProvider(std::string apiKey, std::string baseURL)
    : apiKey_(std::move(apiKey)),
      baseURL_(baseURL.empty() ? std::string(kGeminiDefaultBaseURL) : std::move(baseURL)) {}

platform::Result<Generation> GeminiProvider::Generate(const platform::Context& ctx, std::string_view model,
                                                      std::string_view systemPrompt,
                                                      std::string_view userPrompt) {
  auto result = Call(ctx, model, systemPrompt, userPrompt);
  if (!result.ok()) {
    // The key may stand in the message, for instance within a quoted address, so the inner error
    // is not passed on as it is.
    return Masked(result.error());
  }
  return result;
}

platform::Result<Generation> GeminiProvider::GenerateStream(const platform::Context& ctx, std::string_view model,
                                                            std::string_view systemPrompt,
                                                            std::string_view userPrompt, const TextSink& onText,
                                                            TokenUsage& usage) {
  // Cleared before anything can fail, so that a refused model or a failed connection does not show
  // the counts of an earlier call.
  usage = {};
  auto result = Stream(ctx, model, systemPrompt, userPrompt, onText, usage);
  if (!result.ok()) {
    return Masked(result.error());
  }
  return result;
}

// Accepts a name only if all its characters are on a short list, which keeps it within one path
// segment without escaping. "model-1.5" passes, while "a/b" and "a?b" are refused. The error is
// tagged kErrInvalidModel.
platform::Status GeminiProvider::CheckModel(std::string_view model) const {
  bool plain = std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':';
  });
  if (plain) {
    return {};
  }
  return platform::Error(
      fmt::format("gemini: invalid model name {:?}: only letters, digits, \".\", \"_\", \"-\" and \":\" are allowed",
                  detail::Quoted(model)),
      kErrInvalidModel);
}

platform::Result<Generation> GeminiProvider::Call(const platform::Context& ctx, std::string_view model,
                                                   std::string_view systemPrompt,
                                                   std::string_view userPrompt) {
  // The model becomes a segment of the address: a "/", "?" or "#" in it would rewrite the path or
  // push the key out of the query.
  if (auto checked = CheckModel(model); !checked.ok()) {
    return checked.error();
  }
  platform::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/{}:generateContent?key={}", baseURL_, model, apiKey_);
  req.headers.Add("Content-Type", "application/json");
  req.body = EncodeRequest(systemPrompt, userPrompt);
  req.max_body_bytes = kMaxAnswerBytes;

  auto resp = client_.Do(ctx, req);
  if (!resp.ok()) {
    return resp.error();
  }
  // Tested before the body error, so that a failed status is reported even when its body arrived
  // only in part.
  if (resp->status != 200) {
    return platform::Error(fmt::format("gemini error {}: {}", resp->status, detail::Quoted(resp->body)));
  }
  if (!resp->body_error.ok()) {
    return resp->body_error.error();
  }

  auto doc = detail::DecodeFirstValue(resp->body);
  if (!doc.ok()) {
    return doc.error();
  }
  auto candidates = detail::ListField(*doc, "candidates");
  if (!candidates.ok()) {
    return candidates.error();
  }
  // Counts the parts of the first candidate, which tells a first text that is empty apart from one
  // that does not exist.
  std::size_t first_parts = 0;
  std::string first_text;
  for (std::size_t i = 0; i < (*candidates)->size(); ++i) {
    auto content = detail::ObjectField((**candidates)[i], "content");
    if (!content.ok()) {
      return content.error();
    }
    auto parts = detail::ListField(**content, "parts");
    if (!parts.ok()) {
      return parts.error();
    }
    // Goes through the parts of all candidates, though only the very first text is kept; a part
    // that cannot be read fails the call even in a later candidate.
    for (std::size_t j = 0; j < (*parts)->size(); ++j) {
      auto text = detail::StringField((**parts)[j], "text");
      if (!text.ok()) {
        return text.error();
      }
      if (i == 0 && j == 0) {
        first_text = std::move(text.value());
      }
    }
    if (i == 0) {
      first_parts = (*parts)->size();
    }
  }
  // Covers both an empty candidate list and a first candidate without parts. If the first has none
  // and the second holds text, the call still fails.
  if (first_parts == 0) {
    return platform::Error("gemini returned empty content");
  }
  return Generation{std::move(first_text), Usage(*doc)};
}

platform::Result<Generation> GeminiProvider::Stream(const platform::Context& ctx, std::string_view model,
                                                    std::string_view systemPrompt, std::string_view userPrompt,
                                                    const TextSink& onText, TokenUsage& usage) {
  // Checked here as well, because this path builds its own address and does not go through Call.
  if (auto checked = CheckModel(model); !checked.ok()) {
    return checked.error();
  }
  platform::HttpRequest req;
  req.method = "POST";
  // The parameter alt=sse asks for server-sent events, the form StreamEvents decodes. StreamEvents
  // quotes this address, key included, when the call is cancelled, and GenerateStream masks it on
  // the way out.
  req.url = fmt::format("{}/{}:streamGenerateContent?alt=sse&key={}", baseURL_, model, apiKey_);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "text/event-stream");
  req.body = EncodeRequest(systemPrompt, userPrompt);

  // Lives in this frame with the callback that refers to it, which is enough because StreamEvents
  // returns only after the exchange is over.
  EventReader reader(onText, usage);
  auto end = detail::StreamEvents(client_, ctx, req, [&](const platform::sse::Event& e) { return reader.Read(e); });
  if (!end.ok()) {
    return end.error();
  }
  if (end->status != 200) {
    return platform::Error(fmt::format("gemini error {}: {}", end->status, detail::Quoted(end->error_body)));
  }
  // Asks for a part, not for text: a stream whose parts were all empty succeeds with an empty
  // string, and one without parts fails.
  if (!reader.any_part()) {
    return platform::Error("gemini returned empty content");
  }
  return Generation{std::move(reader.text()), usage};
}

// A fresh error with the key masked; the tag survives, the unmasked cause chain does not.
platform::Error GeminiProvider::Masked(const platform::Error& err) const {
  std::string text = ReplaceAll(err.message(), apiKey_, kMask);
  // Starts at the error itself and goes down its causes; the first tag that is not empty wins. An
  // untagged error caused by one tagged kErrStreamStopped comes out tagged kErrStreamStopped, so
  // callers can still recognise it.
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->tag().empty()) {
      return platform::Error(std::move(text), e->tag());
    }
  }
  return platform::Error(std::move(text));
}

std::unique_ptr<GeminiProvider> NewGeminiProvider(std::string apiKey, std::string baseURL) {
  return std::make_unique<GeminiProvider>(std::move(apiKey), std::move(baseURL));
}

}  // namespace service::llm
