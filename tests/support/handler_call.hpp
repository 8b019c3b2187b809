#pragma once
// Calls one handler method directly, without a server, and reads back its JSON answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/types.hpp"

namespace testsupport {

struct Answer {
  int status;
  nlohmann::json body;
};

// `caller` becomes the authenticated user id (none when nullopt, as before authentication);
// a non-empty `id` becomes the path parameter "id".
template <class H>
Answer CallHandler(H& handler, void (H::*method)(platform::http::ResponseWriter&, platform::http::Request&),
                   const std::optional<std::string>& caller, const std::string& body = {},
                   const std::string& id = {}) {
  platform::http::Request r;
  if (caller) r.ctx = r.ctx.WithUserID(*caller);
  r.body = body;
  if (!id.empty()) r.params.emplace_back("id", id);
  platform::http::ResponseWriter w;
  (handler.*method)(w, r);
  return {w.status(), nlohmann::json::parse(w.body())};
}

// A failure answer: the status, the envelope's code and message, and no data.
inline void ExpectFailed(const Answer& a, int status, int code, const std::string& message) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body["code"], code);
  EXPECT_EQ(a.body["message"], message);
  EXPECT_TRUE(a.body["data"].is_null());
}

}  // namespace testsupport
