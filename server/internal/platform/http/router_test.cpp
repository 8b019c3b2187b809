/*
 * Checks which handler, status and Allow headers a request ends up with, which middlewares run and
 * in what order, and whether Classify picks inline or a fiber. The fixture builds a small route
 * table, with one counter raised by a root middleware and another by a route-level one. Requests
 * are made in memory and handed straight to Serve or Classify, so no socket or parser takes part.
 * RoutingPath is tested on its own, then in front of Serve.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

// The path goes into r.path as given, without RoutingPath, so a test about escapes has to call
// that first. The target is copied before the path is moved from.
Request MakeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.proto = "HTTP/1.1";
  return r;
}

// Echoes the matched parameters after the text, so a body such as "delete strategy id=abc" proves
// both which route ran and what it captured.
Handler Says(std::string text) {
  return [text = std::move(text)](ResponseWriter& w, Request& r) {
    std::string body = text;
    for (const auto& [k, v] : r.params) body.append(" ").append(k).append("=").append(v);
    w.Write(body);
  };
}

// The route table the server registers, in miniature: a root route, a public API route and a
// protected group with a route-level middleware that rejects requests without a token.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use([this](Handler next) {
      return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        root_calls_++;
        next(w, r);
      };
    });
    router_.root().Get("/health", Says("health"), Dispatch::kInline);
    router_.root().Route("/api/v1", [this](Router::Group& api) {
      api.Post("/users/register", Says("register"));
      // With hands the builder its own copy of the middleware list, so the auth added inside does
      // not reach routes registered on api.
      api.With([this](Router::Group& p) {
        RouteMiddleware auth;
        auth.wrap = [this](Handler next) {
          return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
            auth_calls_++;
            if (r.headers.Get("Authorization").empty()) {
              w.WriteHeader(401);
              return;
            }
            next(w, r);
          };
        };
        // Must use the same condition as wrap above: Classify relies on this test alone and never
        // runs wrap, so auth_calls_ stays unchanged there.
        auth.rejects_inline = [](const Request& r) { return r.headers.Get("Authorization").empty(); };
        p.Use(auth);
        p.Get("/users/me", Says("me"));
        // Allow follows registration order, so swapping PUT and GET here would break the {"PUT",
        // "GET"} row in RoutesTable.
        p.Put("/users/me/product_profiles", Says("put profile"));
        p.Get("/users/me/product_profiles", Says("get profile"));
        p.Delete("/users/me/strategies/{id}", Says("delete strategy"));
        // This path also fits the {id} pattern above, but that route is a DELETE. Find compares
        // specificity only between routes of the same method, so the method alone decides here.
        p.Get("/users/me/strategies/special", Says("special"));
      });
    });
  }

  ResponseWriter Serve(Request r) {
    ResponseWriter w;
    router_.Serve(w, r);
    return w;
  }

  Router router_;
  // GoogleTest makes a new fixture object for each test, so both counters start at zero every
  // time.
  int root_calls_ = 0;
  int auth_calls_ = 0;
};

TEST_F(RouterTest, RoutesTable) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::vector<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health", {}},
      {"POST", "/api/v1/users/register", 200, "register", {}},
      {"DELETE", "/api/v1/users/me/strategies/abc", 200, "delete strategy id=abc", {}},
      {"GET", "/api/v1/users/me/strategies/special", 200, "special", {}},
      // No route for the path.
      {"GET", "/nothing", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/nothing", 404, "404 page not found\n", {}},
      {"GET", "/api/v1", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/", 404, "404 page not found\n", {}},
      {"GET", "/health/", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/users/me/", 404, "404 page not found\n", {}},
      {"DELETE", "/api/v1/users/me/strategies/", 404, "404 page not found\n", {}},
      {"DELETE", "/api/v1/users/me/strategies/a/b", 404, "404 page not found\n", {}},
      {"GET", "/HEALTH", 404, "404 page not found\n", {}},
      // The path exists for other methods.
      {"HEAD", "/health", 405, "", {"GET"}},
      {"POST", "/health", 405, "", {"GET"}},
      {"PATCH", "/api/v1/users/me", 405, "", {"GET"}},
      {"DELETE", "/api/v1/users/me/product_profiles", 405, "", {"PUT", "GET"}},
      {"OPTIONS", "/api/v1/users/register", 405, "", {"POST"}},
      // Unknown methods, wherever they go.
      {"BREW", "/health", 405, "", {}},
      {"BREW", "/nothing", 405, "", {}},
      {"get", "/health", 405, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r = MakeRequest(c.method, c.path);
    // Every row carries a token, so the auth middleware lets it through and the status depends on
    // routing alone.
    r.headers.Add("Authorization", "Bearer x");
    ResponseWriter w = Serve(std::move(r));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // Each allowed method is a separate Allow header; the comparison covers their order and also
    // that rows with an empty list got none.
    std::vector<std::string> allow;
    for (auto v : w.header().Values("Allow")) allow.emplace_back(v);
    EXPECT_EQ(allow, c.allow);
    // A 404 is written through WritePlainError, which sets these headers; the 405 answer sets just
    // a status and Allow, and Says sets no type.
    if (c.status == 404) {
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_FALSE(w.header().Has("Content-Type"));
    }
  }
}

TEST_F(RouterTest, RootMiddlewaresRunForEveryRequestRouteMiddlewaresOnlyAfterAMatch) {
  // Unknown path, wrong method, unknown method: the root middleware wraps all three, but none
  // reaches a route's handler chain.
  Serve(MakeRequest("GET", "/api/v1/nothing"));
  Serve(MakeRequest("PATCH", "/api/v1/users/me"));
  Serve(MakeRequest("BREW", "/api/v1/users/me"));
  EXPECT_EQ(root_calls_, 3);
  EXPECT_EQ(auth_calls_, 0);

  ResponseWriter w = Serve(MakeRequest("GET", "/api/v1/users/me"));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(auth_calls_, 1);
  // The public route is outside the protected group.
  Serve(MakeRequest("POST", "/api/v1/users/register"));
  EXPECT_EQ(auth_calls_, 1);
}

TEST_F(RouterTest, Classify) {
  struct Case {
    std::string method, path;
    bool token;
    Dispatch want;
  };
  // The last two rows differ only in the token: without it rejects_inline returns true, and the
  // fiber is not needed.
  const std::vector<Case> cases = {
      {"GET", "/health", false, Dispatch::kInline},
      {"GET", "/nothing", false, Dispatch::kInline},
      {"BREW", "/api/v1/users/me", true, Dispatch::kInline},
      {"PATCH", "/api/v1/users/me", true, Dispatch::kInline},
      {"OPTIONS", "/api/v1/users/me", true, Dispatch::kInline},
      {"POST", "/api/v1/users/register", false, Dispatch::kFiber},
      {"GET", "/api/v1/users/me", true, Dispatch::kFiber},
      {"GET", "/api/v1/users/me", false, Dispatch::kInline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r = MakeRequest(c.method, c.path);
    if (c.token) r.headers.Add("Authorization", "Bearer x");
    EXPECT_EQ(router_.Classify(r), c.want);
  }
}

TEST(RouterClassifyTest, MiddlewareThatCannotTellSendsToAFiber) {
  Router router;
  router.root().With([](Router::Group& g) {
    // The empty function stops Classify at this middleware, so the second one's "will reject" is
    // never asked. Were it asked, the answer would be inline.
    g.Use(RouteMiddleware{[](Handler next) { return next; }, nullptr});  // e.g. a rate limiter
    g.Use(RouteMiddleware{[](Handler next) { return next; }, [](const Request&) { return true; }});
    g.Get("/x", Says("x"));
  });
  Request r = MakeRequest("GET", "/x");
  EXPECT_EQ(router.Classify(r), Dispatch::kFiber);
}

TEST(RouterMiddlewareOrderTest, OutermostFirst) {
  Router router;
  std::string trace;
  auto mark = [&trace](std::string name) {
    return [&trace, name = std::move(name)](Handler next) {
      // The name is copied, not used up, because Router::Use rebuilds the whole chain on each
      // call: adding root2 calls root1's factory a second time.
      return [&trace, name, next = std::move(next)](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next(w, r);
      };
    };
  };
  router.Use(mark("root1"));
  router.Use(mark("root2"));
  router.root().With([&](Router::Group& g) {
    g.Use(RouteMiddleware{mark("route1"), nullptr});
    g.Use(RouteMiddleware{mark("route2"), nullptr});
    g.Get("/x", [&trace](ResponseWriter&, Request&) { trace += "handler"; });
  });
  ResponseWriter w;
  Request r = MakeRequest("GET", "/x");
  router.Serve(w, r);
  // Each name is added before next is called, so the trace reads from the outermost wrapper
  // inwards. Both Use and Handle wrap from the last middleware to the first to get this order.
  EXPECT_EQ(trace, "root1>root2>route1>route2>handler");
}

TEST(RoutingPathTest, EscapedFormOnlyWhenTheEscapesMatter) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // "%6D" decodes to "m", which is written back unescaped, so the result differs from the input
  // and the raw text is kept. "%2F" does the same, which keeps an escaped slash from splitting a
  // segment. In the last row the NUL is refused during decoding, before that comparison.
  const std::vector<Case> cases = {
      {"/users/me", "/users/me"},
      {"/a%20b", "/a b"},            // re-encodes to what was sent: decoded form
      {"/users/%6De", "/users/%6De"},  // "m" needs no escape: the escaped form is routed
      {"/a%2Fb", "/a%2Fb"},
      {"/a%2fb", "/a%2fb"},
      {"/a%zzb", std::nullopt},
      {"/a%2", std::nullopt},
      {"/users/me/strategies/1%00junk", std::nullopt},  // a NUL would end the id the database sees
      {"/a%6D%00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RoutingPath(c.raw), c.want);
  }
}

TEST_F(RouterTest, EscapedPathsDoNotMatchTheirDecodedRoute) {
  // "%74" is "t", but the raw text is what gets routed, and it differs from the literal "/health".
  Request r = MakeRequest("GET", *RoutingPath("/heal%74h"));
  EXPECT_EQ(Serve(std::move(r)).status(), 404);
  // "%20" survives the round trip, so the decoded "a b" is routed and reaches the handler as one
  // segment.
  Request p = MakeRequest("DELETE", *RoutingPath("/api/v1/users/me/strategies/a%20b"));
  p.headers.Add("Authorization", "Bearer x");
  EXPECT_EQ(Serve(std::move(p)).body(), "delete strategy id=a b");
}

}  // namespace
}  // namespace platform::http
