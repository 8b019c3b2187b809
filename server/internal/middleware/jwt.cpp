#include "middleware/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/decode.hpp"

namespace middleware {
namespace {

using nlohmann::json;

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding: "=" and characters outside the URL alphabet are refused, as is a length
// that leaves a single character over.
std::optional<std::string> DecodeSegment(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64UrlValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Signing (the token subcommand) names its algorithm directly.
const EVP_MD* HmacDigestNamed(std::string_view name) {
  if (name == "HS256") return EVP_sha256();
  if (name == "HS384") return EVP_sha384();
  if (name == "HS512") return EVP_sha512();
  return nullptr;
}

// The HMAC digest an "alg" names: SHA-256, SHA-384 or SHA-512; nullptr for every other name.
const char* HmacDigest(const json& alg) {
  if (!alg.is_string()) return nullptr;
  const auto& name = alg.get_ref<const std::string&>();
  if (name == "HS256") return "SHA256";
  if (name == "HS384") return "SHA384";
  if (name == "HS512") return "SHA512";
  return nullptr;  // RSA, RSA-PSS, ECDSA, EdDSA, "none" and unknown names alike
}

// One-shot HMAC, for signing: issuing a token is rare.
std::optional<std::string> Hmac(const EVP_MD* md, std::string_view secret, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), mac, &mac_len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

// One HMAC context per digest and thread, set up once: a signature check only keys it afresh, where a
// one-shot HMAC() fetches the algorithm and builds its contexts (a dozen allocations) every time.
class HmacContexts {
 public:
  ~HmacContexts() {
    for (auto& [name, ctx] : contexts_) EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac_);
  }

  // The context of `digest`, keyed with `key`; nullptr when OpenSSL fails.
  EVP_MAC_CTX* Keyed(const char* digest, std::string_view key) {
    EVP_MAC_CTX* ctx = For(digest);
    if (ctx == nullptr ||
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) != 1) {
      return nullptr;
    }
    return ctx;
  }

 private:
  EVP_MAC_CTX* For(const char* digest) {
    for (auto& [name, ctx] : contexts_) {
      if (name == digest) return ctx;
    }
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    contexts_.emplace_back(digest, ctx);
    return ctx;
  }

  EVP_MAC* mac_ = nullptr;
  std::vector<std::pair<std::string_view, EVP_MAC_CTX*>> contexts_;
};

bool SignatureMatches(const char* digest, std::string_view secret, std::string_view signing_input,
                      std::string_view signature) {
  // An empty key would keep the context's previous one: never the case here (no secret, no check),
  // but the shared contexts must not depend on it.
  if (secret.empty()) return false;
  thread_local HmacContexts contexts;
  EVP_MAC_CTX* ctx = contexts.Keyed(digest, secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1 ||
      EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) != 1) {
    return false;
  }
  return signature.size() == mac_len && CRYPTO_memcmp(mac, signature.data(), mac_len) == 0;
}

// The header must be exactly one JSON object.
std::optional<json> ParseHeader(const std::string& text) {
  json doc;
  if (!platform::json::ParseDocument(text, doc).ok() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The claims are the first JSON value of the segment; bytes after it are ignored, as a streaming
// decoder would.
std::optional<json> ParseClaims(const std::string& text) {
  json doc;
  if (!platform::json::ParseDocument(text, doc, {.first_value_only = true}).ok() || !doc.is_object()) {
    return std::nullopt;
  }
  return doc;
}

enum class TimeClaim { kAbsent, kPresent, kInvalid };

// A NumericDate claim as whole seconds (fractions dropped toward the past).
TimeClaim ReadTimeClaim(const json& claims, const char* name, std::int64_t& seconds) {
  auto it = claims.find(name);
  if (it == claims.end()) return TimeClaim::kAbsent;
  const json& v = *it;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u == 0) return TimeClaim::kAbsent;
    seconds = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(u);
    return TimeClaim::kPresent;
  }
  if (v.is_number_integer()) {
    seconds = v.get<std::int64_t>();
    return seconds == 0 ? TimeClaim::kAbsent : TimeClaim::kPresent;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return TimeClaim::kInvalid;
    if (d == 0) return TimeClaim::kAbsent;
    double f = std::floor(d);
    constexpr double kMax = 9.2e18;  // inside int64, far beyond any real date
    seconds = f >= kMax ? static_cast<std::int64_t>(kMax) : f <= -kMax ? -static_cast<std::int64_t>(kMax)
                                                                       : static_cast<std::int64_t>(f);
    return TimeClaim::kPresent;
  }
  return TimeClaim::kInvalid;  // null, text, bool, object, array
}

bool TimeClaimsHold(const json& claims, std::int64_t now) {
  std::int64_t exp = 0;
  switch (ReadTimeClaim(claims, "exp", exp)) {
    case TimeClaim::kInvalid:
      return false;
    case TimeClaim::kPresent:
      if (!(now < exp)) return false;
      break;
    case TimeClaim::kAbsent:
      break;
  }
  std::int64_t nbf = 0;
  switch (ReadTimeClaim(claims, "nbf", nbf)) {
    case TimeClaim::kInvalid:
      return false;
    case TimeClaim::kPresent:
      if (now < nbf) return false;
      break;
    case TimeClaim::kAbsent:
      break;
  }
  return true;
}

std::string UserIDFromClaims(const json& claims) {
  auto sub = claims.find("sub");
  if (sub != claims.end() && sub->is_string() && !sub->get_ref<const std::string&>().empty()) {
    return sub->get<std::string>();
  }
  auto uid = claims.find("user_id");
  if (uid != claims.end() && uid->is_string()) return uid->get<std::string>();
  return {};
}

std::int64_t NowUnix() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// "Bearer <token>" split at every single space: exactly two pieces, the first exactly "Bearer".
std::optional<std::string_view> BearerToken(std::string_view value) {
  auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view scheme = value.substr(0, space);
  std::string_view token = value.substr(space + 1);
  if (scheme != "Bearer" || token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

std::string_view RejectionMessage(TokenFailure failure) {
  switch (failure) {
    case TokenFailure::kMissingToken:
      return R"({"code":401, "message":"Unauthorized: missing token"})";
    case TokenFailure::kInvalidFormat:
      return R"({"code":401, "message":"Unauthorized: invalid token format"})";
    case TokenFailure::kInvalidToken:
      return R"({"code":401, "message":"Unauthorized: invalid or expired token"})";
    case TokenFailure::kNoUserID:
      return R"({"code":401, "message":"Unauthorized: user ID not found in token"})";
  }
  return R"({"code":401, "message":"Unauthorized: invalid or expired token"})";
}

std::optional<std::string> VerifyToken(std::string_view token, std::string_view secret, std::int64_t now_unix) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header_text = DecodeSegment(token.substr(0, dot1));
  auto claims_text = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = DecodeSegment(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !signature) return std::nullopt;

  auto header = ParseHeader(*header_text);
  auto claims = ParseClaims(*claims_text);
  if (!header || !claims) return std::nullopt;

  auto alg = header->find("alg");
  const char* digest = alg == header->end() ? nullptr : HmacDigest(*alg);
  if (digest == nullptr) return std::nullopt;
  if (!SignatureMatches(digest, secret, token.substr(0, dot2), *signature)) return std::nullopt;
  if (!TimeClaimsHold(*claims, now_unix)) return std::nullopt;
  return UserIDFromClaims(*claims);
}

TokenVerdict Authenticate(std::string_view authorization, const std::function<std::string()>& read_secret,
                          std::int64_t now_unix) {
  if (authorization.empty()) return {TokenFailure::kMissingToken, {}};
  auto token = BearerToken(authorization);
  if (!token) return {TokenFailure::kInvalidFormat, {}};
  std::string secret = read_secret();
  if (secret.empty()) return {TokenFailure::kInvalidToken, {}};  // nothing verifies without a secret
  auto user_id = VerifyToken(*token, secret, now_unix);
  if (!user_id) return {TokenFailure::kInvalidToken, {}};
  if (user_id->empty()) return {TokenFailure::kNoUserID, {}};
  return {std::nullopt, std::move(*user_id)};
}

std::optional<std::string> IssueToken(std::string_view user_id, std::string_view secret, std::string_view alg,
                                      std::int64_t issued_unix, std::int64_t expires_unix) {
  const EVP_MD* md = HmacDigestNamed(alg);
  if (md == nullptr) return std::nullopt;
  json header = {{"alg", alg}, {"typ", "JWT"}};
  json claims = {{"sub", user_id}, {"iat", issued_unix}, {"exp", expires_unix}};
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  auto mac = Hmac(md, secret, input);
  if (!mac) return std::nullopt;
  return input + "." + Base64UrlEncode(*mac);
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::string SecretFromEnvironment() {
  const char* v = std::getenv("JWT_SECRET");
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

// The request's verdict: the one the router's classification left on it, or a fresh verification.
// Taking it hands it over, so a request object served again is verified again.
TokenVerdict TakeVerdict(platform::http::Request& request) {
  if (request.token_verdict) {
    TokenVerdict verdict = std::move(*request.token_verdict);
    request.token_verdict.reset();
    return verdict;
  }
  return Authenticate(request.headers.Get("Authorization"), SecretFromEnvironment, NowUnix());
}

}  // namespace

bool JWTRejectsInline(platform::http::Request& request) {
  // Kept for JWTAuth, so that the token is verified once per request (one HMAC, one parse).
  request.token_verdict = TakeVerdict(request);
  return request.token_verdict->failure.has_value();
}

platform::http::Handler JWTAuth(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    TokenVerdict verdict = TakeVerdict(r);
    if (verdict.failure) {
      platform::http::WritePlainError(w, RejectionMessage(*verdict.failure), 401);
      return;
    }
    // The request itself goes on (no copy of it or its body); its context holds the caller while
    // next runs and is given back unchanged after.
    platform::Context outer = r.ctx;
    r.ctx = r.ctx.WithUserID(std::move(verdict.user_id));
    next(w, r);
    r.ctx = std::move(outer);
  };
}

}  // namespace middleware
