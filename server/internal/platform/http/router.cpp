#include "platform/http/router.hpp"

#include <array>
#include <cstdint>

#include "platform/text.hpp"

namespace platform::http {
namespace {

// Compared byte for byte, so "get" is unknown.
constexpr std::array<std::string_view, 9> kKnownMethods = {"CONNECT", "DELETE", "GET",  "HEAD", "OPTIONS",
                                                           "PATCH",   "POST",   "PUT", "TRACE"};

// Characters a path keeps unescaped when it is written back out.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    // With '/' in this list, a decoded %2F is written back as a bare slash, which differs from
    // what was sent; RoutingPath then keeps the escaped form.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The router's own "no such path" answer: the same plain-text reply handlers use.
void NotFound(ResponseWriter& w) { WritePlainError(w, "404 page not found", 404); }

}  // namespace

struct Router::Route {
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
  };

  std::string method;
  std::string pattern;
  std::size_t index = 0;
  std::vector<Segment> segments;
  // Bit (63 - i) set when segment i is literal: a larger value is a more specific pattern, so a
  // literal segment wins over a parameter in the same place.
  std::uint64_t specificity = 0;
  Handler handler;  // already wrapped in the route-level middlewares
  Dispatch dispatch = Dispatch::kFiber;
  std::vector<std::function<bool(Request&)>> rejects_inline;  // one per route middleware, in order

  // Whether `path` fits the pattern; fills `params` when given.
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
    if (path.empty() || path.front() != '/') return false;
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::size_t slash = rest.find('/');
      bool last = slash == std::string_view::npos;
      // The path must run out of segments exactly when the pattern does. For pattern "/health",
      // the path "/health/" still has a slash at i = 0, so last is false while i + 1 == 1, and the
      // match fails.
      if (last != (i + 1 == segments.size())) return false;  // segment counts differ
      std::string_view seg = rest.substr(0, slash);
      const Segment& s = segments[i];
      if (s.param) {
        if (seg.empty()) return false;
        // Parameters are appended before later segments are checked, so a failed match can leave
        // entries behind. DispatchToRoute passes a vector only for a route that Find has already
        // matched.
        if (params != nullptr) params->emplace_back(s.text, seg);
      } else if (seg != s.text) {
        return false;
      }
      rest = last ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
  }
};

Router::Group::Group(Router& router, std::string prefix, std::vector<RouteMiddleware> middlewares)
    : router_(&router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

void Router::Group::Use(RouteMiddleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::Group::Handle(std::string_view method, std::string_view pattern, Handler handler,
                           Dispatch dispatch) {
  auto route = std::make_unique<Router::Route>();
  route->method = std::string(method);
  std::string full = prefix_ + std::string(pattern);
  route->pattern = full;
  std::string_view rest = full;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Router::Route::Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.param = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
      if (route->segments.size() < 64) route->specificity |= std::uint64_t{1} << (63 - route->segments.size());
    }
    route->segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    handler = it->wrap(std::move(handler));
  }
  for (const auto& m : middlewares_) route->rejects_inline.push_back(m.rejects_inline);
  route->handler = std::move(handler);
  route->dispatch = dispatch;
  router_->Add(std::move(route));
}

void Router::Group::Route(std::string_view prefix, const std::function<void(Group&)>& build) {
  // The sub-group starts with a copy of the middlewares, so what `build` adds does not leak back
  // into this group. It is destroyed when `build` returns, so no reference to it may be kept.
  Group sub(*router_, prefix_ + std::string(prefix), middlewares_);
  build(sub);
}

void Router::Group::With(const std::function<void(Group&)>& build) {
  Group sub(*router_, prefix_, middlewares_);
  build(sub);
}

// root_ only stores the router's address, so handing over *this during construction is fine. The
// chain is set here so that Serve works even when Use is never called.
Router::Router() : root_(*this, "", {}) {
  chain_ = [this](ResponseWriter& w, Request& r) { DispatchToRoute(w, r); };
}

// Defined here because the header only declares Route, and destroying the pointers needs the full
// type.
Router::~Router() = default;

void Router::Add(std::unique_ptr<Route> route) {
  route->index = routes_.size();
  routes_.push_back(std::move(route));
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> table;
  for (const auto& route : routes_) table.push_back({route->method, route->pattern, route->index});
  return table;
}

void Router::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  // The chain is rebuilt from the bare dispatcher: wrapping the existing one would put the newest
  // middleware outermost. Each earlier middleware's wrapping function therefore runs again on
  // every Use.
  Handler h = [this](ResponseWriter& w, Request& r) { DispatchToRoute(w, r); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

void Router::Serve(ResponseWriter& w, Request& r) const { chain_(w, r); }

const Router::Route* Router::Find(std::string_view method, std::string_view path, bool* path_exists) const {
  const Route* best = nullptr;
  *path_exists = false;
  // The scan goes through the whole table, since a more specific route may be registered later.
  for (const auto& route : routes_) {
    if (!route->Match(path, nullptr)) continue;
    *path_exists = true;
    // The strict comparison lets the earlier registration win between equally specific routes.
    // Paths that match under another method still set path_exists, which separates 405 from 404.
    if (route->method == method && (best == nullptr || route->specificity > best->specificity)) {
      best = route.get();
    }
  }
  return best;
}

void Router::DispatchToRoute(ResponseWriter& w, Request& r) const {
  if (!IsKnownMethod(r.method)) {
    w.WriteHeader(405);
    return;
  }
  bool path_exists = false;
  const Route* route = Find(r.method, r.path, &path_exists);
  if (route != nullptr) {
    r.params.clear();
    route->Match(r.path, &r.params);
    r.route_index = static_cast<int>(route->index);
    route->handler(w, r);
    return;
  }
  if (!path_exists) {
    NotFound(w);
    return;
  }
  std::vector<std::string_view> allowed;
  for (const auto& other : routes_) {
    if (!other->Match(r.path, nullptr)) continue;
    bool seen = false;
    for (auto m : allowed) seen = seen || m == other->method;
    if (!seen) {
      allowed.push_back(other->method);
      w.header().Add("Allow", other->method);
    }
  }
  w.WriteHeader(405);
}

Dispatch Router::Classify(Request& r) const {
  if (!IsKnownMethod(r.method)) return Dispatch::kInline;
  bool path_exists = false;
  const Route* route = Find(r.method, r.path, &path_exists);
  if (route == nullptr || route->dispatch == Dispatch::kInline) return Dispatch::kInline;
  // Route middlewares run in order: the first one that will answer by itself decides; one that
  // cannot tell may block, and so may everything after it.
  for (const auto& rejects : route->rejects_inline) {
    if (!rejects) return route->dispatch;
    if (rejects(r)) return Dispatch::kInline;
  }
  return route->dispatch;
}

bool IsKnownMethod(std::string_view method) {
  for (auto m : kKnownMethods) {
    if (m == method) return true;
  }
  return false;
}

std::optional<std::string> RoutingPath(std::string_view raw_path) {
  if (raw_path.find('%') == std::string_view::npos) return std::string(raw_path);
  std::string decoded;
  decoded.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      decoded.push_back(raw_path[i]);
      continue;
    }
    if (i + 2 >= raw_path.size() || text::HexValue(raw_path[i + 1]) < 0 || text::HexValue(raw_path[i + 2]) < 0) {
      return std::nullopt;
    }
    char byte = static_cast<char>(text::HexValue(raw_path[i + 1]) << 4 | text::HexValue(raw_path[i + 2]));
    // Text handed to the database ends at a NUL: "id%00junk" would act on "id".
    if (byte == '\0') return std::nullopt;
    decoded.push_back(byte);
    i += 2;
  }
  // Re-encode the decoded path; when that gives the text as sent, the escapes carried no meaning
  // of their own and the decoded form is routed.
  std::string reencoded;
  reencoded.reserve(raw_path.size());
  for (unsigned char c : decoded) {
    if (PathSafe(c)) {
      reencoded.push_back(static_cast<char>(c));
    } else {
      reencoded.push_back('%');
      text::AppendHexByte(reencoded, c, /*upper_case=*/true);
    }
  }
  if (reencoded == raw_path) return decoded;
  return std::string(raw_path);
}

}  // namespace platform::http
