/*
 * Builds HMAC-signed JWTs: BearerFor wraps a user id in claims, SignToken encodes and signs them,
 * and Base64Url encodes each of the three parts.
 */
#include "support/token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace testsupport {

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for short input.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One leftover byte gives two characters, two give three: "M" (0x4D) splits into 19 and 16,
  // hence "TQ".
  if (i + 1 == data.size()) {
    unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == data.size()) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string SignToken(std::string_view claims_json, std::string_view secret, std::string_view alg) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  // The MAC covers the encoded text, including the dot, not the raw JSON.
  std::string input = Base64Url("{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}") + "." + Base64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
            input.size(), mac, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// `user_id` is inserted without JSON escaping, so it must contain no quotes or backslashes.
std::string BearerFor(std::string_view user_id, std::string_view secret) {
  return "Bearer " + SignToken("{\"sub\":\"" + std::string(user_id) + "\"}", secret);
}

}  // namespace testsupport
