#pragma once
// Cross-origin resource sharing for browser clients. Everything but the origin pattern is fixed:
// methods GET POST PUT DELETE OPTIONS; request headers Accept, Authorization, Content-Type,
// X-CSRF-Token (and Origin); exposed header Link; credentials allowed; preflight cached 300 s.
// Preflights are answered here (200, empty body) and never reach the router.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

namespace platform::http {

// The one allowed origin pattern: "*" allows every origin; otherwise compared without regard to
// case, and a "*" inside stands for any run of characters. The whole value is one pattern (a comma
// is just a character).
class CorsPolicy {
 public:
  explicit CorsPolicy(std::string_view origin_pattern);

  bool OriginAllowed(std::string_view origin) const;
  bool MethodAllowed(std::string_view method) const;
  // Access-Control-Request-Headers split at commas and spaces, stripped to letters, digits, "-",
  // "_" and ".", each in canonical form (Content-Type).
  static std::vector<std::string> ParseHeaderList(std::string_view list);
  bool HeadersAllowed(const std::vector<std::string>& canonical_names) const;

  // Adds the headers of a preflight answer; true when it was one (the caller then answers 200).
  bool HandlePreflight(const Request& r, Headers& out) const;
  // Adds the headers of any other request.
  void HandleActual(const Request& r, Headers& out) const;

 private:
  bool all_ = false;
  std::string exact_;   // lower case, when there is no "*"
  bool wildcard_ = false;
  std::string prefix_;  // lower case, around the "*"
  std::string suffix_;
};

// The middleware built on CorsPolicy.
Middleware Cors(std::string_view origin_pattern);

}  // namespace platform::http
