// Bearer tokens: arbitrary Authorization values, and tokens signed with the right secret whose
// header and claims are arbitrary JSON text ("header\nclaims"), which only a signed token reaches.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "middleware/jwt.hpp"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
// A fixed clock makes a saved input replay the same way; with the real time, a claim that depends
// on it could pass now and fail later.
constexpr std::int64_t kNow = 1700000000;

// The MAC covers the encoded text, dot included, and is HMAC-SHA256 whatever algorithm the header
// names, so odd headers reach the verifier with a genuine signature.
std::string SignHs256(std::string_view header, std::string_view claims) {
  std::string signing_input = middleware::Base64UrlEncode(header) + "." + middleware::Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_size);
  return signing_input + "." + middleware::Base64UrlEncode({reinterpret_cast<const char*>(mac), mac_size});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);

  middleware::VerifyToken(input, kSecret, kNow);
  middleware::Authenticate(input, [] { return std::string(kSecret); }, kNow);

  auto parts = fuzz::Fields(input, '\n', 2);
  std::string token = SignHs256(parts[0], parts[1]);
  middleware::VerifyToken(token, kSecret, kNow);
  // The token was signed with kSecret, so another secret must reject it whatever its claims say,
  // both here and as a bearer value below.
  FUZZ_CHECK(!middleware::VerifyToken(token, "another-secret", kNow));
  auto auth = middleware::Authenticate("Bearer " + token, [] { return std::string("another-secret"); }, kNow);
  FUZZ_CHECK(auth.failure.has_value());
  return 0;
}
