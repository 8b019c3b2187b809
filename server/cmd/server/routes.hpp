#pragma once
// The route table of the server: health check at the root, the API under /api/v1.

#include <memory>
#include <string>

#include "middleware/address_limit.hpp"
#include "middleware/ratelimit.hpp"
#include "platform/http/router.hpp"

namespace app {

struct Components;

// The fixed health answer: 73 bytes, no line break.
inline constexpr std::string_view kHealthBody =
    R"({"code":200,"message":"ok","data":{"status":"healthy","version":"1.0.0"}})";

void Health(platform::http::ResponseWriter& w, platform::http::Request& r);

// Root middlewares, the health route and the /api/v1 group, in registration order. Registration is
// limited per client address by `register_limit` when there is one.
std::unique_ptr<platform::http::Router> NewRouter(Components& c, const std::string& cors_origin,
                                                  middleware::RateLimitStore limits = middleware::RateLimitStore::kMemory,
                                                  middleware::AddressLimiter* register_limit = nullptr);

}  // namespace app
