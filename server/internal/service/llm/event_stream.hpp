#pragma once
// The streamed exchange the providers share: a request whose successful answer is a stream of
// server-sent events, each handed to the provider's reader as it arrives.

#include <functional>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/httpclient.hpp"
#include "platform/sse.hpp"

namespace service::llm::detail {

// How a streamed exchange ended when it did not fail outright.
struct StreamEnd {
  int status = 0;
  // The body of an answer that is not a success (kept whole up to kMaxAnswerBytes, for the error).
  std::string error_body;
};

using EventReader = std::function<platform::Status(const platform::sse::Event&)>;

// Sends `req` (its body bound set here) and hands each event of a 2xx answer to `onEvent`. Fails on
// a transport failure, on the first failure of `onEvent` (the connection is closed at once), on a
// malformed or oversized event, on a body past the cap or broken mid-way (the deadline, a stop, a
// dropped connection), and when the stream ends inside an event. Any other status is returned
// with its body, for the caller's error text.
platform::Result<StreamEnd> StreamEvents(platform::HttpClient& http, const platform::Context& ctx,
                                         platform::HttpRequest& req, const EventReader& onEvent);

}  // namespace service::llm::detail
