/*
 * Exercises token checking at two depths. The pure functions get a fixed clock and secret as
 * arguments, so their results do not depend on the machine; the middleware tests go through
 * JWTAuth and JWTRejectsInline, which take the secret from JWT_SECRET and the time from the system
 * clock. A fixture sets that variable before each middleware test and puts the old value back
 * after it. Tokens come from Sign when they should carry a real signature and from Raw when the
 * header or signature has to be malformed.
 */
#include "middleware/jwt.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/token.hpp"

namespace middleware {
namespace {

// Passed as the current time to VerifyToken and Authenticate, so exp and nbf cases can sit exactly
// on the boundary or one second either side. The middleware tests run on the real clock and do not
// use it.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kSecret = "s3cret";

// A token whose header is {"alg":<alg>,"typ":"JWT"}, signed with HMAC under `key` (for HS* names; other
// names get an HS256 signature, which a verifier must not accept under their name).
std::string Sign(std::string_view claims, std::string_view alg = "HS256", std::string_view key = kSecret) {
  // The key goes before the algorithm here, the reverse of this function's own parameters. Both
  // are string_views, so swapping them would still compile.
  return testsupport::SignToken(claims, key, alg);
}

// Joins three segments without signing anything. The header and claims are encoded here, but sig
// is appended as it stands, so it must already be base64url text: "AAAA" decodes to three zero
// bytes, and "" gives a token that ends in a dot.
std::string Raw(std::string_view header, std::string_view claims, std::string_view sig) {
  return Base64UrlEncode(header) + "." + Base64UrlEncode(claims) + "." + std::string(sig);
}

TEST(JWTVerify, TableOfTokens) {
  const std::string good = Sign(R"({"sub":"u1"})");
  // Cuts at the last dot, leaving header and claims with one dot between them, so VerifyToken's
  // search for a second dot fails.
  const std::string no_sig = good.substr(0, good.rfind('.'));
  struct Case {
    const char* name;
    std::string token;
    // An empty string differs from nullopt: the token verified but names no user, which
    // Authenticate then reports as kNoUserID.
    std::optional<std::string> want;  // nullopt: refused
  };
  // Some refusals come earlier than the name suggests. An HS256 signature is 32 bytes, or 43
  // characters; cut by two it has 41, and 41 % 4 == 1 fails in DecodeSegment before any HMAC is
  // computed. The fraction cases rest on flooring: 1700000000.9 becomes 1700000000, which is not
  // later than kNow, while 1700000001.2 becomes 1700000001 and passes. An exp of 1e300 is clamped
  // to 9.2e18 rather than overflowing the integer conversion.
  const Case cases[] = {
      // algorithms
      {"HS256", Sign(R"({"sub":"u1"})", "HS256"), "u1"},
      {"HS384", Sign(R"({"sub":"u1"})", "HS384"), "u1"},
      {"HS512", Sign(R"({"sub":"u1"})", "HS512"), "u1"},
      {"RS256 name", Sign(R"({"sub":"u1"})", "RS256"), std::nullopt},
      {"ES256 name", Sign(R"({"sub":"u1"})", "ES256"), std::nullopt},
      {"EdDSA name", Sign(R"({"sub":"u1"})", "EdDSA"), std::nullopt},
      {"none, empty signature", Raw(R"({"alg":"none"})", R"({"sub":"u1"})", ""), std::nullopt},
      {"lower-case hs256", Sign(R"({"sub":"u1"})", "hs256"), std::nullopt},
      {"alg not a text", Raw(R"({"alg":256})", R"({"sub":"u1"})", "AAAA"), std::nullopt},
      {"no alg", Raw(R"({"typ":"JWT"})", R"({"sub":"u1"})", "AAAA"), std::nullopt},
      {"wrong key", Sign(R"({"sub":"u1"})", "HS256", "other"), std::nullopt},
      {"empty key", Sign(R"({"sub":"u1"})", "HS256", ""), std::nullopt},
      {"signature of another alg", Raw(R"({"alg":"HS512"})", R"({"sub":"u1"})", good.substr(good.rfind('.') + 1)),
       std::nullopt},
      {"truncated signature", good.substr(0, good.size() - 2), std::nullopt},
      // time claims
      {"exp next second", Sign(R"({"sub":"u1","exp":1700000001})"), "u1"},
      {"exp this second", Sign(R"({"sub":"u1","exp":1700000000})"), std::nullopt},
      {"exp one second ago", Sign(R"({"sub":"u1","exp":1699999999})"), std::nullopt},
      {"exp fraction dropped", Sign(R"({"sub":"u1","exp":1700000000.9})"), std::nullopt},
      {"exp fraction in future", Sign(R"({"sub":"u1","exp":1700000001.2})"), "u1"},
      {"exp zero is absent", Sign(R"({"sub":"u1","exp":0})"), "u1"},
      {"exp 0.0 is absent", Sign(R"({"sub":"u1","exp":0.0})"), "u1"},
      {"exp as exponent", Sign(R"({"sub":"u1","exp":1.8e9})"), "u1"},
      {"exp negative", Sign(R"({"sub":"u1","exp":-5})"), std::nullopt},
      {"exp huge", Sign(R"({"sub":"u1","exp":1e300})"), "u1"},
      {"exp null", Sign(R"({"sub":"u1","exp":null})"), std::nullopt},
      {"exp text", Sign(R"({"sub":"u1","exp":"1800000000"})"), std::nullopt},
      {"exp object", Sign(R"({"sub":"u1","exp":{}})"), std::nullopt},
      {"nbf this second", Sign(R"({"sub":"u1","nbf":1700000000})"), "u1"},
      {"nbf next second", Sign(R"({"sub":"u1","nbf":1700000001})"), std::nullopt},
      {"nbf fraction dropped", Sign(R"({"sub":"u1","nbf":1700000000.7})"), "u1"},
      {"nbf zero is absent", Sign(R"({"sub":"u1","nbf":0})"), "u1"},
      {"nbf text", Sign(R"({"sub":"u1","nbf":"x"})"), std::nullopt},
      {"iat in the future is not checked", Sign(R"({"sub":"u1","iat":1900000000})"), "u1"},
      // claim types
      {"sub number, user_id text", Sign(R"({"sub":123,"user_id":"abc"})"), "abc"},
      {"sub empty, user_id text", Sign(R"({"sub":"","user_id":"abc"})"), "abc"},
      {"sub wins over user_id", Sign(R"({"sub":"s","user_id":"abc"})"), "s"},
      {"sub empty, no user_id", Sign(R"({"sub":""})"), ""},
      {"user_id number", Sign(R"({"user_id":7})"), ""},
      {"no id claims", Sign(R"({})"), ""},
      {"upper-case UUID kept", Sign(R"({"sub":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})"),
       "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"trailing bytes after the claims object", Sign(R"({"sub":"u1"} trailing)"), "u1"},
      {"lone surrogate in sub", Sign(R"({"sub":"u\ud83d"})"), "u\xEF\xBF\xBD"},
      {"lone surrogate in another claim", Sign(R"({"sub":"u1","name":"\ude00 \ud83d\ud83d"})"), "u1"},
      // malformed segments
      {"empty", "", std::nullopt},
      {"two segments", no_sig, std::nullopt},
      {"four segments", good + ".x", std::nullopt},
      {"padding", Raw(R"({"alg":"HS256"})", R"({"sub":"u1"})", "") + "==", std::nullopt},
      {"standard alphabet", Sign(R"({"sub":"u1"})").replace(0, 1, "+"), std::nullopt},
      {"claims not JSON", Sign("sub=u1"), std::nullopt},
      {"claims an array", Sign(R"(["u1"])"), std::nullopt},
      {"claims null", Sign("null"), std::nullopt},
      {"header not JSON", Raw("{alg:HS256}", R"({"sub":"u1"})", "AAAA"), std::nullopt},
      {"header with trailing bytes", Raw(R"({"alg":"HS256"} x)", R"({"sub":"u1"})", "AAAA"), std::nullopt},
      {"one character left over", "eyJhbGciOiJIUzI1NiJ9x.e30.AAAA", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyToken(c.token, kSecret, kNow), c.want) << c.name;
  }
}

TEST(JWTBase64Url, EncodesWithoutPaddingInTheURLAlphabet) {
  // The rows cover each remainder of the length modulo three. For "f" (0x66) the first six bits
  // give 25, "Z"; the two left over are shifted up by four to 32, "g". The bytes fb ff bf split
  // into 62, 63, 62, 63 and so reach both characters that differ from standard base64. The last
  // row passes its length explicitly, because a view built from the bare literal would end at the
  // leading zero byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
      {std::string_view("\0\x01", 2), "AAE"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(Base64UrlEncode(bytes), want);
}

TEST(JWTVerify, SignatureIsCheckedOverTheSegmentsAsSent) {
  std::string token = Sign(R"({"sub":"u1"})");
  // The signature of the u1 token is put behind claims naming u2. The substring starts at the last
  // dot, so no separator is added before it. The signature still has the right length, which
  // leaves the byte comparison to refuse it.
  std::string tampered = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(R"({"sub":"u2"})") +
                         token.substr(token.rfind('.'));
  EXPECT_EQ(VerifyToken(tampered, kSecret, kNow), std::nullopt);
}

TEST(JWTAuthenticate, HeaderFormsAndSecret) {
  const std::string token = Sign(R"({"sub":"u1"})");
  struct Case {
    const char* name;
    std::string header;
    std::string secret;
    std::optional<TokenFailure> want;
    // Whether read_secret must have been called. Header forms that BearerToken refuses return
    // before the read, whereas "Bearer " passes with an empty token, so the secret is read and
    // VerifyToken then fails for want of a dot.
    bool secret_read;
  };
  const Case cases[] = {
      {"missing", "", kSecret, TokenFailure::kMissingToken, false},
      {"lower-case scheme", "bearer " + token, kSecret, TokenFailure::kInvalidFormat, false},
      {"two spaces", "Bearer  " + token, kSecret, TokenFailure::kInvalidFormat, false},
      {"two words", "Bearer " + token + " x", kSecret, TokenFailure::kInvalidFormat, false},
      {"no space", "Bearer", kSecret, TokenFailure::kInvalidFormat, false},
      {"other scheme", "Basic dXNlcjpwdw==", kSecret, TokenFailure::kInvalidFormat, false},
      {"bearer and nothing", "Bearer ", kSecret, TokenFailure::kInvalidToken, true},
      {"secret unset", "Bearer " + token, "", TokenFailure::kInvalidToken, true},
      {"empty-key token, secret unset", "Bearer " + Sign(R"({"sub":"u1"})", "HS256", ""), "",
       TokenFailure::kInvalidToken, true},
      {"no user id", "Bearer " + Sign(R"({"sub":""})"), kSecret, TokenFailure::kNoUserID, true},
      {"accepted", "Bearer " + token, kSecret, std::nullopt, true},
  };
  for (const Case& c : cases) {
    int reads = 0;
    // Stands in for the environment read and counts its calls, so that the check below proves
    // exactly one read or none.
    auto read = [&] {
      ++reads;
      return c.secret;
    };
    TokenVerdict r = Authenticate(c.header, read, kNow);
    EXPECT_EQ(r.failure, c.want) << c.name;
    EXPECT_EQ(reads, c.secret_read ? 1 : 0) << c.name;
    // A refused verdict has no user id to compare; the accepted row is signed for u1.
    if (!c.want) {
      EXPECT_EQ(r.user_id, "u1") << c.name;
    }
  }
}

TEST(JWTAuthenticate, RejectionBodiesHaveTheirFixedLengths) {
  EXPECT_EQ(RejectionMessage(TokenFailure::kMissingToken), R"({"code":401, "message":"Unauthorized: missing token"})");
  // The sizes leave out the line feed added when the body is written, so this one goes out as 54
  // bytes.
  EXPECT_EQ(RejectionMessage(TokenFailure::kMissingToken).size(), 53u);
  EXPECT_EQ(RejectionMessage(TokenFailure::kInvalidFormat).size(), 60u);
  EXPECT_EQ(RejectionMessage(TokenFailure::kInvalidToken).size(), 64u);
  EXPECT_EQ(RejectionMessage(TokenFailure::kNoUserID).size(), 66u);
}

// Runs the middleware with JWT_SECRET set as given; restores the environment after.
class JWTAuthMiddleware : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("JWT_SECRET");
    // Copied into a string at once, since the setenv that follows may invalidate the pointer from
    // getenv.
    if (old != nullptr) saved_ = old;
    setenv("JWT_SECRET", kSecret, 1);
  }
  void TearDown() override {
    // An unset variable and one set to the empty string are kept apart: the latter leaves saved_
    // engaged and is restored as empty.
    if (saved_) {
      setenv("JWT_SECRET", saved_->c_str(), 1);
    } else {
      unsetenv("JWT_SECRET");
    }
  }

  // Serves one request; returns whether next ran and what it saw.
  bool Serve(platform::http::Request& r, platform::http::ResponseWriter& w) {
    bool called = false;
    auto h = JWTAuth([&](platform::http::ResponseWriter& w2, platform::http::Request& r2) {
      called = true;
      // The context has to be copied while next runs, because JWTAuth puts the outer one back as
      // soon as next returns.
      seen_ = r2.ctx;
      seen_body_ = r2.body;
      w2.WriteHeader(204);
    });
    h(w, r);
    return called;
  }

  std::optional<std::string> saved_;
  platform::Context seen_;
  std::string seen_body_;
};

TEST_F(JWTAuthMiddleware, AcceptedRequestReachesNextWithTheCallerID) {
  platform::http::Request r;
  // Two headers differing in case check that lookup ignores case and that the first one added
  // wins; "ignored" has no dots and would be refused if it were picked.
  r.headers.Add("authorization", "Bearer " + Sign(R"({"sub":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})", "HS512"));
  r.headers.Add("Authorization", "Bearer ignored");
  r.body = "payload";
  platform::http::ResponseWriter w;
  ASSERT_TRUE(Serve(r, w));
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(seen_.has_user_id());
  EXPECT_EQ(seen_.user_id(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(seen_body_, "payload");
  EXPECT_FALSE(r.ctx.has_user_id());  // the caller's request is left as it was
  // Serving left no verdict on the request, so this verifies the token again and must agree with
  // what JWTAuth decided.
  EXPECT_FALSE(JWTRejectsInline(r));
}

TEST_F(JWTAuthMiddleware, RejectionsArePlainTextWithoutCallingNext) {
  struct Case {
    std::string header;
    std::string body;
  };
  const Case cases[] = {
      {"", "{\"code\":401, \"message\":\"Unauthorized: missing token\"}\n"},
      {"Token abc", "{\"code\":401, \"message\":\"Unauthorized: invalid token format\"}\n"},
      {"Bearer " + Sign(R"({"sub":"u1","exp":1})"), "{\"code\":401, \"message\":\"Unauthorized: invalid or expired token\"}\n"},
      {"Bearer " + Sign(R"({"user_id":""})"), "{\"code\":401, \"message\":\"Unauthorized: user ID not found in token\"}\n"},
  };
  for (const Case& c : cases) {
    platform::http::Request r;
    // The empty header row sends no Authorization header at all. In the third row, exp is 1, one
    // second after the Unix epoch, so the real clock is long past it.
    if (!c.header.empty()) r.headers.Add("Authorization", c.header);
    platform::http::ResponseWriter w;
    EXPECT_FALSE(Serve(r, w)) << c.header;
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body(), c.body);
    EXPECT_TRUE(JWTRejectsInline(r)) << c.header;
  }
}

TEST_F(JWTAuthMiddleware, SecretIsReadForEachRequest) {
  platform::http::Request r;
  r.headers.Add("Authorization", "Bearer " + Sign(R"({"sub":"u1"})"));
  platform::http::ResponseWriter ok;
  EXPECT_TRUE(Serve(r, ok));

  setenv("JWT_SECRET", "rotated", 1);
  platform::http::ResponseWriter refused;
  // The same request object is refused now because JWTAuth kept no verdict from the first serving;
  // the token is checked anew against the rotated secret.
  EXPECT_FALSE(Serve(r, refused));
  EXPECT_EQ(refused.status(), 401);

  unsetenv("JWT_SECRET");
  platform::http::Request empty_key;
  // Signed with an empty key, this token would match an HMAC under an empty secret. Authenticate
  // refuses as soon as the secret comes back empty, before any signature is compared.
  empty_key.headers.Add("Authorization", "Bearer " + Sign(R"({"sub":"u1"})", "HS256", ""));
  platform::http::ResponseWriter unset;
  EXPECT_FALSE(Serve(empty_key, unset));
  EXPECT_EQ(unset.body(), "{\"code\":401, \"message\":\"Unauthorized: invalid or expired token\"}\n");
}

// The router classifies a request before serving it; what classification verified is what the
// handler gets, so the token is verified once (a secret rotated in between shows that).
TEST_F(JWTAuthMiddleware, VerdictOfClassificationReachesTheHandlerWithoutSecondVerification) {
  struct Case {
    const char* secret_when_classified;  // nullptr: unset
    const char* secret_when_served;
    bool served;
  };
  const Case cases[] = {
      {kSecret, "rotated", true},  // accepted once: not refused by the second secret
      {nullptr, kSecret, false},   // refused once: not accepted by the second secret
  };
  for (const Case& c : cases) {
    platform::http::Request r;
    r.headers.Add("Authorization", "Bearer " + Sign(R"({"sub":"u-42"})"));
    r.body = "payload";
    c.secret_when_classified ? setenv("JWT_SECRET", c.secret_when_classified, 1) : unsetenv("JWT_SECRET");
    // Besides answering, this call stores the verdict on the request, and Serve below consumes it.
    // The secret changes in between, so a second verification would flip the result in both rows.
    EXPECT_EQ(JWTRejectsInline(r), !c.served);
    setenv("JWT_SECRET", c.secret_when_served, 1);
    platform::http::ResponseWriter w;
    // A refused request does not touch seen_, so without this reset the second row would still see
    // u-42 from the first.
    seen_ = platform::Context();
    EXPECT_EQ(Serve(r, w), c.served);
    EXPECT_EQ(w.status(), c.served ? 204 : 401);
    EXPECT_EQ(seen_.has_user_id() ? seen_.user_id() : "", c.served ? "u-42" : "");
  }
}

}  // namespace
}  // namespace middleware
