/*
 * Runs one HTTP exchange and feeds its body to a server-sent event decoder as the pieces arrive,
 * each decoded event going to the caller's reader. The first failure is kept outside the body
 * callback and returned once the exchange has ended.
 */
#include "service/llm/event_stream.hpp"

#include <fmt/format.h>

#include "service/llm/provider.hpp"

namespace service::llm::detail {

platform::Result<StreamEnd> StreamEvents(platform::HttpClient& http, const platform::Context& ctx,
                                         platform::HttpRequest& req, const EventReader& onEvent) {
  platform::sse::Decoder decoder(kMaxStreamEventBytes);
  platform::Status failure;
  // Bounds the whole stream, while the decoder's own limit bounds a single event.
  req.max_body_bytes = kMaxAnswerBytes;
  // A stop ends the call between two events of one piece of the body too.
  platform::sse::Decoder::Sink read = [&](const platform::sse::Event& event) -> platform::Status {
    if (ctx.Cancelled()) {
      return platform::Error(fmt::format("Post \"{}\": {}", req.url, platform::kErrHttpCanceled),
                             platform::kErrHttpCanceled);
    }
    return onEvent(event);
  };
  req.on_body_chunk = [&](std::string_view chunk) {
    // The callback can only answer with a bool, so the reason is kept in failure for the check
    // after Do.
    failure = decoder.Feed(chunk, read);
    return failure.ok();
  };
  auto resp = http.Do(ctx, req);
  req.on_body_chunk = nullptr;  // it refers to this frame
  if (!resp.ok()) {
    return resp.error();
  }
  if (resp->status < 200 || resp->status >= 300) {
    return StreamEnd{resp->status, std::move(resp->body)};
  }
  // Looked at before the body error, so that the reader's own reason is what the caller sees.
  if (!failure.ok()) {
    return failure.error();
  }
  if (!resp->body_error.ok()) {
    return resp->body_error.error();
  }
  if (decoder.InEvent()) {
    return platform::Error("decode stream: the stream ended inside an event");
  }
  return StreamEnd{resp->status, {}};
}

}  // namespace service::llm::detail
