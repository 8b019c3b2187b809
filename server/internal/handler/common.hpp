#pragma once
// The answer shapes every handler uses: the JSON envelope {"code","message","data"} and the
// plain-text error reply. Exactly one of these is called per request.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace handler {

using platform::http::ResponseWriter;

// 200 with {"code":200,"message":"success","data":<data>} and a line feed. `data` is encoded JSON;
// nullopt means the payload could not be encoded: the client then gets the status and no body.
void SendSuccess(ResponseWriter& w, const std::optional<std::string>& data);
// 200 with "data": null.
void SendSuccess(ResponseWriter& w);

// `status` with {"code":<code>,"message":<message>,"data":null} and a line feed.
void SendError(ResponseWriter& w, int status, int code, std::string_view message);

// `status` with `message` and a line feed as text/plain, nosniff, no Content-Length carried over.
void SendPlainError(ResponseWriter& w, std::string_view message, int status);

// `status` with a bare JSON value (already encoded) and a line feed, as application/json;
// nullopt writes the status alone.
void SendJSON(ResponseWriter& w, int status, const std::optional<std::string>& json);

}  // namespace handler
