// The origin pattern, origin, method and header-list tests of CORS, and whole preflights built from
// them. Input: "pattern\norigin\nmethod\nrequested headers".

#include <cstdint>
#include <string>

#include "fuzz/input.hpp"
#include "platform/http/cors.hpp"

namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), '\n', 4);
  std::string_view pattern = f[0], origin = f[1], method = f[2], requested = f[3];
  platform::http::CorsPolicy policy{std::string(pattern)};

  policy.OriginAllowed(origin);
  policy.MethodAllowed(method);
  // A pattern with at most one "*" admits itself with the "*" standing for any text.
  if (std::size_t star = pattern.find('*'); pattern.find('*', star + 1) == std::string_view::npos) {
    std::string admitted(pattern);
    if (star != std::string_view::npos) admitted.replace(star, 1, origin);
    FUZZ_CHECK(policy.OriginAllowed(admitted));
  }

  auto names = platform::http::CorsPolicy::ParseHeaderList(requested);
  for (const auto& name : names) {
    FUZZ_CHECK(!name.empty());
    for (char c : name) FUZZ_CHECK(IsNameByte(c));
  }
  policy.HeadersAllowed(names);

  platform::http::Request r;
  r.method = "OPTIONS";
  r.headers.Add("Origin", origin);
  r.headers.Add("Access-Control-Request-Method", method);
  r.headers.Add("Access-Control-Request-Headers", requested);
  platform::http::Headers out;
  FUZZ_CHECK(policy.HandlePreflight(r, out) == !method.empty());
  r.method = std::string(method);
  policy.HandleActual(r, out);
  return 0;
}
