/*
 * Decides which cross-origin requests get CORS headers and answers preflights before the next
 * handler sees them. The policy is parsed once from a pattern and then only read, so the
 * middleware shares one instance between requests. A request is first tried as a preflight; if it
 * is none, the headers of an ordinary answer are added and the next handler runs, whether or not
 * the origin matched. A refusal thus shows as missing Access-Control headers, which makes the
 * browser withhold the answer, not as an error status.
 */
#include "platform/http/cors.hpp"

#include <array>
#include <memory>

#include "platform/text.hpp"

namespace platform::http {
namespace {

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
// Canonical forms; Origin is always allowed in addition to the configured four.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {"Accept", "Authorization", "Content-Type",
                                                             "X-Csrf-Token", "Origin"};

// An Origin header that is present but empty still counts, so such a request ends in
// HandlePreflight without permission instead of reaching the next handler.
bool IsPreflight(const Request& r) {
  return r.method == "OPTIONS" && r.headers.Has("Origin") && !r.headers.Get("Access-Control-Request-Method").empty();
}

}  // namespace

CorsPolicy::CorsPolicy(std::string_view origin_pattern) {
  std::string pattern = text::ToLower(origin_pattern);
  if (pattern == "*") {
    all_ = true;
  } else if (auto star = pattern.find('*'); star != std::string::npos) {
    wildcard_ = true;
    prefix_ = pattern.substr(0, star);
    suffix_ = pattern.substr(star + 1);
  } else {
    exact_ = std::move(pattern);
  }
}

bool CorsPolicy::OriginAllowed(std::string_view origin) const {
  if (all_) return true;
  if (wildcard_) {
    // The length test keeps prefix and suffix from sharing characters: with "ab*ba", the origin
    // "aba" has 3 characters where 4 are needed, though it starts and ends as asked.
    return origin.size() >= prefix_.size() + suffix_.size() && text::StartsWithFold(origin, prefix_) &&
           text::EndsWithFold(origin, suffix_);
  }
  return text::EqualFold(origin, exact_);
}

bool CorsPolicy::MethodAllowed(std::string_view method) const {
  for (auto m : kAllowedMethods) {
    if (EqualFold(m, method)) return true;  // OPTIONS is among them: preflights always pass
  }
  return false;
}

std::vector<std::string> CorsPolicy::ParseHeaderList(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool upper = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char b = list[i];
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      name.push_back(upper ? text::ToUpper(b) : text::ToLower(b));
    } else if (b == '-' || b == '_' || b == '.' || (b >= '0' && b <= '9')) {
      name.push_back(b);
    }
    // Tested after the append above, so a name's last character is kept when the list ends with
    // it. In "content-type@" the "@" is dropped, yet reaching the end still stores Content-Type.
    if (b == ' ' || b == ',' || i + 1 == list.size()) {
      if (!name.empty()) {
        names.push_back(std::move(name));
        name.clear();
        upper = true;
      }
    } else {
      upper = b == '-';
    }
  }
  return names;
}

bool CorsPolicy::HeadersAllowed(const std::vector<std::string>& canonical_names) const {
  for (const auto& name : canonical_names) {
    bool found = false;
    // The comparison is exact, so names must come from ParseHeaderList, which turns X-CSRF-TOKEN
    // into X-Csrf-Token.
    for (auto allowed : kAllowedHeaders) found = found || allowed == name;
    if (!found) return false;
  }
  return true;
}

bool CorsPolicy::HandlePreflight(const Request& r, Headers& out) const {
  if (!IsPreflight(r)) return false;
  // Vary goes in before the checks, so that refusals carry it too and a cache does not reuse one
  // origin's answer for another.
  out.Add("Vary", "Origin");
  out.Add("Vary", "Access-Control-Request-Method");
  out.Add("Vary", "Access-Control-Request-Headers");
  std::string_view origin = r.headers.Get("Origin");
  std::string_view method = r.headers.Get("Access-Control-Request-Method");
  if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(method)) return true;
  std::vector<std::string> requested = ParseHeaderList(r.headers.Get("Access-Control-Request-Headers"));
  if (!HeadersAllowed(requested)) return true;
  out.Set("Access-Control-Allow-Origin", all_ ? std::string_view("*") : origin);
  out.Set("Access-Control-Allow-Methods", text::ToUpper(method));
  if (!requested.empty()) {
    std::string joined;
    for (const auto& name : requested) {
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    out.Set("Access-Control-Allow-Headers", joined);
  }
  out.Set("Access-Control-Allow-Credentials", "true");
  out.Set("Access-Control-Max-Age", "300");
  return true;
}

void CorsPolicy::HandleActual(const Request& r, Headers& out) const {
  out.Add("Vary", "Origin");
  std::string_view origin = r.headers.Get("Origin");
  if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(r.method)) return;
  out.Set("Access-Control-Allow-Origin", all_ ? std::string_view("*") : origin);
  out.Set("Access-Control-Expose-Headers", "Link");
  out.Set("Access-Control-Allow-Credentials", "true");
}

Middleware Cors(std::string_view origin_pattern) {
  auto policy = std::make_shared<const CorsPolicy>(origin_pattern);
  return [policy](Handler next) -> Handler {
    return [policy, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (policy->HandlePreflight(r, w.header())) {
        w.WriteHeader(200);  // answered here: no router, authentication or rate limiting
        return;
      }
      // Must precede the handler, so that the headers are in place when it writes its answer.
      policy->HandleActual(r, w.header());
      next(w, r);
    };
  };
}

}  // namespace platform::http
