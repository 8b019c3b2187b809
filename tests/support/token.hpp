#pragma once
// Bearer tokens for tests, signed the way the clients' issuer signs them.

#include <string>
#include <string_view>

namespace testsupport {

// A compact JWS over `claims_json` with the HMAC `alg` ("HS256", "HS384" or "HS512").
std::string SignToken(std::string_view claims_json, std::string_view secret, std::string_view alg = "HS256");

// "Bearer " + a token whose "sub" is `user_id`.
std::string BearerFor(std::string_view user_id, std::string_view secret);

}  // namespace testsupport
