// Route matching: a request line ("METHOD target") against a table shaped like the server's, from the
// raw target through the routing path to the handler, 404 or 405.

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/http/router.hpp"

namespace {

using namespace platform::http;

// Path parameters are whole, non-empty segments.
void Answer(ResponseWriter& w, Request& r) {
  // Runs inside the matched handler, so the checks see the parameters just as the router bound
  // them.
  for (const auto& [name, value] : r.params) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('/') == std::string::npos);
    FUZZ_CHECK(r.Param(name) == value);
  }
  w.Write("ok");
}

const Router& Table() {
  // Built on the first call and never deleted, so later inputs reuse the same table.
  static Router* router = [] {
    auto* r = new Router();
    auto refuses_without_token = [](const Request& req) { return req.headers.Get("Authorization").empty(); };
    r->root().Get("/health", Answer, Dispatch::kInline);
    r->root().Route("/api/v1", [&](Router::Group& api) {
      api.Post("/users/register", Answer, Dispatch::kFiber);
      api.With([&](Router::Group& p) {
        // The wrapper hands the handler back unchanged; only the predicate matters here, being
        // true for requests without an Authorization value.
        p.Use(RouteMiddleware{.wrap = [](Handler next) { return next; }, .rejects_inline = refuses_without_token});
        p.Get("/users/me", Answer, Dispatch::kFiber);
        p.Put("/users/me/preferences", Answer, Dispatch::kFiber);
        p.Get("/users/me/strategies", Answer, Dispatch::kFiber);
        p.Delete("/users/me/strategies/{id}", Answer, Dispatch::kFiber);
        p.Delete("/monitors/competitors/{id}", Answer, Dispatch::kFiber);
        p.Get("/monitors/{kind}/{id}", Answer, Dispatch::kFiber);
        // The one route registered without an explicit Dispatch, which exercises the default.
        p.Post("/ai/generate", Answer);
      });
    });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a space the whole input is the method and the target is empty.
  auto f = fuzz::Fields(fuzz::AsText(data, size), ' ', 2);
  Request r;
  r.method = std::string(f[0]);
  r.target = std::string(f[1]);
  // For "/health?limit=5" the path is "/health" and the raw query "limit=5"; without a "?" the
  // whole target is the path.
  std::string_view raw_path = f[1].substr(0, f[1].find('?'));
  auto path = RoutingPath(raw_path);
  if (!path) return 0;
  r.path = *path;
  if (auto q = f[1].find('?'); q != std::string_view::npos) r.raw_query = std::string(f[1].substr(q + 1));
  r.Query("limit");

  // Classified before serving, so that the decision can be compared with the status that comes
  // out.
  Dispatch where = Table().Classify(r);
  ResponseWriter w;
  Table().Serve(w, r);
  FUZZ_CHECK(w.wrote_header());
  if (w.status() == 200) FUZZ_CHECK(IsKnownMethod(r.method));
  // A request that ends in 404 or 405 must have been classified as inline, not sent to a fiber or
  // other dispatch.
  if (w.status() == 404 || w.status() == 405) FUZZ_CHECK(where == Dispatch::kInline);
  return 0;
}
