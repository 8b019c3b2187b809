#pragma once
// Routes as a table of (method, pattern) → handler. Root middlewares wrap every request, matched or
// not; route-level middlewares (a group's) wrap only the handlers registered in that group, so they
// run after a route has matched. 404 and 405 (with Allow) fall out of the table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

namespace platform::http {

// Where a request runs on its socket thread: inline (cannot wait), or in a fiber (may wait on the
// database and on outbound HTTP, whose waits suspend the fiber, see platform/fiber.hpp).
enum class Dispatch { kInline, kFiber };

// A route-level middleware and, optionally, a test that tells without waiting that the middleware
// will answer the request itself (a rejection), so the request needs no fiber. The test may leave
// what it found on the request for the middleware (Request::token_verdict).
struct RouteMiddleware {
  Middleware wrap;
  std::function<bool(Request&)> rejects_inline;
};

// One entry of the route table: its method and full pattern ("/api/v1/users/me/strategies/{id}"), and
// its place in registration order (Request::route_index of the requests it serves).
struct RouteInfo {
  std::string method;
  std::string pattern;
  std::size_t index = 0;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A view for registering routes under a prefix with a list of route-level middlewares.
  // Patterns are exact paths whose segments may be `{name}`: one non-empty segment, read back with
  // Request::Param(name).
  class Group {
   public:
    void Use(RouteMiddleware middleware);  // applies to routes registered after it
    void Handle(std::string_view method, std::string_view pattern, Handler handler,
                Dispatch dispatch = Dispatch::kFiber);
    void Get(std::string_view pattern, Handler h, Dispatch d = Dispatch::kFiber) {
      Handle("GET", pattern, std::move(h), d);
    }
    void Post(std::string_view pattern, Handler h, Dispatch d = Dispatch::kFiber) {
      Handle("POST", pattern, std::move(h), d);
    }
    void Put(std::string_view pattern, Handler h, Dispatch d = Dispatch::kFiber) {
      Handle("PUT", pattern, std::move(h), d);
    }
    void Delete(std::string_view pattern, Handler h, Dispatch d = Dispatch::kFiber) {
      Handle("DELETE", pattern, std::move(h), d);
    }
    // A sub-router mounted at prefix: its routes are prefix + pattern. The mount point itself
    // matches nothing unless a route says so.
    void Route(std::string_view prefix, const std::function<void(Group&)>& build);
    // Same prefix, own copy of the middleware list.
    void With(const std::function<void(Group&)>& build);

   private:
    friend class Router;
    Group(Router& router, std::string prefix, std::vector<RouteMiddleware> middlewares);
    Router* router_;
    std::string prefix_;
    std::vector<RouteMiddleware> middlewares_;
  };

  // Root middlewares, outermost first; they run for every request. Register them before serving.
  void Use(Middleware middleware);
  Group& root() { return root_; }

  // The whole chain: root middlewares, routing, route middlewares, handler.
  void Serve(ResponseWriter& w, Request& r) const;
  // Where Serve should run for this request, decided without blocking: inline for 404, 405 (which
  // covers CORS preflights, as no OPTIONS route exists), inline routes, and routes whose route-level
  // middlewares will reject the request by themselves; the route's own choice otherwise.
  Dispatch Classify(Request& r) const;

  // The route table in registration order.
  std::vector<RouteInfo> routes() const;

 private:
  struct Route;
  const Route* Find(std::string_view method, std::string_view path, bool* path_exists) const;
  void DispatchToRoute(ResponseWriter& w, Request& r) const;
  void Add(std::unique_ptr<Route> route);

  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  Handler chain_;  // root middlewares around DispatchToRoute, rebuilt by Use
  Group root_;
};

// The path a request is routed on, from the path part of its target as sent: the escaped form when
// decoding and re-encoding would not give it back, the decoded form otherwise. nullopt when the
// path holds a malformed %-escape or an escaped NUL (the request is then a bad request).
std::optional<std::string> RoutingPath(std::string_view raw_path);

// Whether `method` is one of CONNECT DELETE GET HEAD OPTIONS PATCH POST PUT TRACE.
bool IsKnownMethod(std::string_view method);

}  // namespace platform::http
