/*
 * Builds compact signed tokens: header and claims are base64url encoded, joined by a dot and run
 * through HMAC, and the encoded signature follows a second dot.
 */
#include "support/token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "middleware/jwt.hpp"

namespace testsupport {

using middleware::Base64UrlEncode;

std::string SignToken(std::string_view claims_json, std::string_view secret, std::string_view alg) {
  // Any other name is signed with SHA-256, though the header still carries the name as given.
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  std::string input =
      Base64UrlEncode("{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}") + "." + Base64UrlEncode(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
            input.size(), mac, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  // Only the len bytes HMAC filled are encoded, 32 for SHA-256, not the whole buffer.
  return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string BearerFor(std::string_view user_id, std::string_view secret) {
  return "Bearer " + SignToken("{\"sub\":\"" + std::string(user_id) + "\"}", secret);
}

}  // namespace testsupport
