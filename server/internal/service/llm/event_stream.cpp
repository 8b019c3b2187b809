#include "service/llm/event_stream.hpp"

#include "service/llm/provider.hpp"

namespace service::llm::detail {

platform::Result<StreamEnd> StreamEvents(platform::HttpClient& http, const platform::Context& ctx,
                                         platform::HttpRequest& req, const EventReader& onEvent) {
  platform::sse::Decoder decoder(kMaxStreamEventBytes);
  platform::Status failure;
  req.max_body_bytes = kMaxAnswerBytes;
  req.on_body_chunk = [&](std::string_view chunk) {
    failure = decoder.Feed(chunk, onEvent);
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
