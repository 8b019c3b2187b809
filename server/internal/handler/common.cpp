/*
 * Builds JSON replies by appending text to a string and sends header, status and body in that
 * order. The success and error senders share one envelope helper. Payloads arrive encoded and are
 * spliced in unchanged, so the message is the one part escaped here.
 */
#include "handler/common.hpp"

#include "platform/json/writer.hpp"

namespace handler {
namespace {

void WriteEnvelope(ResponseWriter& w, int status, int code, std::string_view message,
                   const std::optional<std::string>& data) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!data) return;  // headers are out; an unencodable payload leaves the body empty
  std::string body;
  // The fixed text takes 29 bytes, the message's quotes 2 and a code such as 4004 another 4, 35 in
  // all, so 48 leaves 13 for escapes before the string must grow.
  body.reserve(48 + message.size() + data->size());
  body += "{\"code\":";
  body += std::to_string(code);
  body += ",\"message\":";
  platform::json::AppendString(body, message);
  body += ",\"data\":";
  body += *data;
  body += "}\n";
  w.Write(body);
}

}  // namespace

void SendSuccess(ResponseWriter& w, const std::optional<std::string>& data) {
  WriteEnvelope(w, 200, 200, "success", data);
}

void SendSuccess(ResponseWriter& w) { WriteEnvelope(w, 200, 200, "success", std::string("null")); }

void SendError(ResponseWriter& w, int status, int code, std::string_view message) {
  WriteEnvelope(w, status, code, message, std::string("null"));
}

void SendPlainError(ResponseWriter& w, std::string_view message, int status) {
  platform::http::WritePlainError(w, message, status);
}

void SendJSON(ResponseWriter& w, int status, const std::optional<std::string>& json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!json) return;
  std::string body = *json;
  body.push_back('\n');
  w.Write(body);
}

}  // namespace handler
