/*
 * Checks the CORS middleware by running requests through it in front of a stub handler, then
 * comparing whether the stub ran, the status and the header lines. The stub answers 204 and the
 * middleware answers a preflight with 200, so the status shows who replied. Expected headers are
 * ordered lists with repeated names kept, so a changed order of the header calls fails too. The
 * header list parser is also tested directly.
 */
#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  bool next_called = false;
  int status = 0;
  Lines headers;
};

// Builds a new middleware, request and writer on each call, so no state carries over between
// cases. The stub may hold a reference to out because the chain runs before this function returns.
Outcome RunChain(const std::string& pattern, const std::string& method, const Lines& request_headers) {
  Outcome out;
  Handler next = [&out](ResponseWriter& w, Request&) {
    out.next_called = true;
    w.WriteHeader(204);
  };
  Handler h = Cors(pattern)(next);
  Request r;
  r.method = method;
  r.path = "/api/v1/ai/generate";
  for (const auto& [k, v] : request_headers) r.headers.Add(k, v);
  ResponseWriter w;
  h(w, r);
  out.status = w.status();
  out.headers = w.header().lines();
  return out;
}

// With the pattern "*" the answer names "*" and not the request's origin; other patterns echo the
// origin.
const Lines kActualAllowed = {{"Vary", "Origin"},
                              {"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Expose-Headers", "Link"},
                              {"Access-Control-Allow-Credentials", "true"}};
// What a request without permission gets: Vary is added before the checks, even when no Origin was
// sent.
const Lines kVaryOnly = {{"Vary", "Origin"}};

// None of these is a preflight, not even the OPTIONS case, since Access-Control-Request-Method is
// not sent. The stub must therefore run in each one, refused origins included.
TEST(CorsTest, ActualRequests) {
  struct Case {
    std::string name, pattern, method, origin;
    Lines want;
  };
  // The origin is expected exactly as the request spelled it, though matching ignores case.
  auto allowed_as = [](std::string origin) {
    return Lines{{"Vary", "Origin"},
                 {"Access-Control-Allow-Origin", std::move(origin)},
                 {"Access-Control-Expose-Headers", "Link"},
                 {"Access-Control-Allow-Credentials", "true"}};
  };
  const std::vector<Case> cases = {
      {"any origin with *", "*", "GET", "http://anything.test", kActualAllowed},
      {"no origin", "*", "GET", "", kVaryOnly},
      {"method not allowed", "*", "PATCH", "http://a.test", kVaryOnly},
      {"method compared in upper case", "*", "get", "http://a.test", kActualAllowed},
      {"OPTIONS always allowed", "*", "OPTIONS", "http://a.test", kActualAllowed},
      {"exact origin echoed as sent", "https://App.example.com", "POST", "HTTPS://APP.EXAMPLE.COM",
       allowed_as("HTTPS://APP.EXAMPLE.COM")},
      {"exact origin mismatch", "https://app.example.com", "GET", "https://app.example.com:8443", kVaryOnly},
      {"wildcard matches", "https://*.example.com", "GET", "https://a.b.example.com",
       allowed_as("https://a.b.example.com")},
      {"wildcard needs room for both halves", "https://*.example.com", "GET", "https://example.com", kVaryOnly},
      {"wildcard prefix differs", "https://*.example.com", "GET", "http://a.example.com", kVaryOnly},
      {"wildcard at the end", "http://localhost:*", "GET", "http://localhost:3000",
       allowed_as("http://localhost:3000")},
      {"comma list is one pattern", "http://a.test,http://b.test", "GET", "http://a.test", kVaryOnly},
      {"comma list matches only itself", "http://a.test,http://b.test", "GET", "http://a.test,http://b.test",
       allowed_as("http://a.test,http://b.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines req;
    // An empty origin in this table means the header is left out; the preflight table sends it
    // empty instead.
    if (!c.origin.empty()) req.emplace_back("Origin", c.origin);
    Outcome out = RunChain(c.pattern, c.method, req);
    EXPECT_TRUE(out.next_called);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.headers, c.want);
  }
}

// A refused preflight still gets 200 and the three Vary lines; only the permission lines are
// missing. One unlisted header refuses the whole request, as "authorization, x-custom" shows.
TEST(CorsTest, Preflights) {
  const Lines vary3 = {{"Vary", "Origin"},
                       {"Vary", "Access-Control-Request-Method"},
                       {"Vary", "Access-Control-Request-Headers"}};
  auto allowed = [&vary3](std::string origin, std::string method, std::string headers) {
    Lines l = vary3;
    l.emplace_back("Access-Control-Allow-Origin", std::move(origin));
    l.emplace_back("Access-Control-Allow-Methods", std::move(method));
    if (!headers.empty()) l.emplace_back("Access-Control-Allow-Headers", std::move(headers));
    l.emplace_back("Access-Control-Allow-Credentials", "true");
    l.emplace_back("Access-Control-Max-Age", "300");
    return l;
  };
  struct Case {
    std::string name, pattern, origin, method, headers;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"allowed with headers", "*", "http://a.test", "POST", "authorization, content-type",
       allowed("*", "POST", "Authorization, Content-Type")},
      {"no headers requested", "*", "http://a.test", "GET", "", allowed("*", "GET", "")},
      {"method upper-cased", "*", "http://a.test", "put", "", allowed("*", "PUT", "")},
      {"csrf header canonical", "*", "http://a.test", "POST", "x-csrf-token,ACCEPT,origin",
       allowed("*", "POST", "X-Csrf-Token, Accept, Origin")},
      {"odd characters dropped", "*", "http://a.test", "POST", "content-type@",
       allowed("*", "POST", "Content-Type")},
      {"exact origin echoed", "http://a.test", "http://A.test", "DELETE", "",
       allowed("http://A.test", "DELETE", "")},
      {"method not allowed", "*", "http://a.test", "PATCH", "", vary3},
      {"header not allowed", "*", "http://a.test", "POST", "authorization, x-custom", vary3},
      {"origin not allowed", "http://a.test", "http://b.test", "POST", "", vary3},
      {"empty origin", "*", "", "POST", "", vary3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Origin is sent even when empty, because its presence is enough to make the request a
    // preflight.
    Lines req = {{"Origin", c.origin}, {"Access-Control-Request-Method", c.method}};
    if (!c.headers.empty()) req.emplace_back("Access-Control-Request-Headers", c.headers);
    Outcome out = RunChain(c.pattern, "OPTIONS", req);
    EXPECT_FALSE(out.next_called);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.headers, c.want);
  }
}

// Each request misses one condition of a preflight: no Origin, no requested method, or an empty
// one. It must then pass to the stub as an ordinary OPTIONS request.
TEST(CorsTest, OptionsWithoutOriginOrRequestedMethodIsNoPreflight) {
  for (const Lines& req : {Lines{{"Access-Control-Request-Method", "POST"}},
                           Lines{{"Origin", "http://a.test"}},
                           Lines{{"Origin", "http://a.test"}, {"Access-Control-Request-Method", ""}}}) {
    Outcome out = RunChain("*", "OPTIONS", req);
    EXPECT_TRUE(out.next_called);
    EXPECT_EQ(out.status, 204);
  }
}

// Commas and spaces end a name and empty names are skipped, so ",, ," gives nothing. Other
// characters outside the kept set vanish without ending it: "a(b)c" joins to Abc, with only the
// first letter in upper case.
TEST(CorsTest, ParseHeaderList) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"authorization, content-type", {"Authorization", "Content-Type"}},
      {"X-CSRF-TOKEN", {"X-Csrf-Token"}},
      {"content type", {"Content", "Type"}},
      {",, ,", {}},
      {"", {}},
      {"x_y.z-9a", {"X_y.z-9a"}},
      {"a(b)c", {"Abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CorsPolicy::ParseHeaderList(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::http
