#pragma once
// Bearer-token authentication in front of the protected routes. Tokens are compact JWS with an HMAC
// signature (HS256, HS384, HS512) under the shared secret JWT_SECRET; the server only verifies them.
// A verified caller's id goes into the request context (Context::WithUserID) for the rate limiter and
// the handlers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace middleware {

// Why a request was refused; each reason has one fixed 401 body. The request carries the verdict
// (Request::token_verdict), hence the types live with it.
using platform::http::TokenFailure;
using platform::http::TokenVerdict;

// The 401 body for `failure`, without the line feed that WritePlainError appends.
std::string_view RejectionMessage(TokenFailure failure);

// Verifies one compact JWS token under `secret` at the instant `now_unix` (Unix seconds): three
// base64url segments without padding, an HS256/HS384/HS512 signature compared in constant time, and
// "exp"/"nbf" at whole-second precision without leeway (0 counts as absent; a non-number fails).
// Returns the user id the claims name ("sub" when a non-empty text, else "user_id" when a text; empty
// when neither), or nullopt when the token does not verify. An empty secret verifies nothing.
std::optional<std::string> VerifyToken(std::string_view token, std::string_view secret, std::int64_t now_unix);

// The whole decision for one request from its (first) Authorization header value. `read_secret` is
// called only when the header has the right form, so the secret is read afresh for each verification.
TokenVerdict Authenticate(std::string_view authorization, const std::function<std::string()>& read_secret,
                          std::int64_t now_unix);

// A compact JWS that VerifyToken accepts under `secret` until `expires_unix`: header
// {"alg":<alg>,"typ":"JWT"}, claims {"sub":<user_id>,"iat":<issued_unix>,"exp":<expires_unix>}.
// nullopt when `alg` is not HS256, HS384 or HS512.
std::optional<std::string> IssueToken(std::string_view user_id, std::string_view secret, std::string_view alg,
                                      std::int64_t issued_unix, std::int64_t expires_unix);

// `bytes` in base64url without padding, as the segments of a compact JWS are written.
std::string Base64UrlEncode(std::string_view bytes);

// JWT_SECRET as the environment holds it now; empty when unset.
std::string SecretFromEnvironment();

// True when JWTAuth would answer this request with a 401 itself. Non-blocking (a header read, an
// environment read and one HMAC), so the router can answer rejections on the socket thread. The
// verdict stays on the request (Request::token_verdict), and JWTAuth acts on it without verifying again.
bool JWTRejectsInline(platform::http::Request& request);

// The middleware: answers 401 through WritePlainError, or calls `next` once with the request, whose
// context holds the caller's id while `next` runs.
platform::http::Handler JWTAuth(platform::http::Handler next);

}  // namespace middleware
