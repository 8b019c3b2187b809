/*
 * Calls the senders on a fresh ResponseWriter and compares status, headers and exact body text,
 * down to the final line feed.
 */
#include "handler/common.hpp"

#include <gtest/gtest.h>

namespace handler {
namespace {

TEST(Envelope, SuccessWithoutPayloadHasNullData) {
  ResponseWriter w;
  SendSuccess(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"code\":200,\"message\":\"success\",\"data\":null}\n");
}

TEST(Envelope, ErrorKeepsBusinessCodeApartFromStatus) {
  ResponseWriter w;
  SendError(w, 404, 4004, "User <not> found");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"code\":4004,\"message\":\"User \\u003cnot\\u003e found\",\"data\":null}\n");
}

TEST(Envelope, UnencodablePayloadLeavesOnlyTheStatus) {
  ResponseWriter w;
  SendSuccess(w, std::nullopt);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
}

TEST(PlainError, AlwaysAppendsOneLineFeed) {
  ResponseWriter w;
  // This length belongs to some earlier body and would not match the error text, so the reply has
  // to drop it.
  w.header().Set("Content-Length", "12");
  SendPlainError(w, "already ends\n", 401);
  EXPECT_EQ(w.status(), 401);
  EXPECT_FALSE(w.header().Has("Content-Length"));
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "already ends\n\n");
}

}  // namespace
}  // namespace handler
