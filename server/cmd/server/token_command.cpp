/*
 * Turns the command line into a signed token in three stages: the arguments become one validated
 * request, the secret is read from the environment, and the token is issued and printed. A failing
 * stage ends the run through one shared refusal on standard error, so standard output receives
 * nothing but a finished token.
 */
#include "cmd/server/token_command.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "middleware/jwt.hpp"
#include "platform/dotenv.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace app {
namespace {

constexpr std::string_view kUsage = "usage: server token USER_ID [--ttl 24h] [--alg HS256|HS384|HS512]";

struct TokenRequest {
  std::string user_id;
  std::chrono::seconds ttl = std::chrono::hours(24);
  std::string alg = "HS256";
};

int Refuse(std::string_view message) {
  // The views carry their own length and need not end in a null byte, hence `%.*s`, whose
  // precision argument must be an int.
  std::fprintf(stderr, "server token: %.*s\n%.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// The request, or an empty optional after `error` was set.
std::optional<TokenRequest> ParseArguments(int argc, char** argv, std::string& error) {
  TokenRequest request;
  std::optional<std::string_view> user_id;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--ttl" || arg == "--alg") {
      if (i + 1 == argc) {
        error = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      // Stepping past the value keeps the loop from reading it as an argument of its own. When an
      // option is repeated, the last value wins.
      std::string_view value = argv[++i];
      if (arg == "--alg") {
        request.alg = value;
        continue;
      }
      auto ttl = platform::ParseDuration(value);
      // Checked before the cast to whole seconds, which truncates: half a second is refused here
      // instead of becoming 0, while 1.5 seconds passes and becomes 1.
      if (!ttl || *ttl < std::chrono::seconds(1)) {
        error = "invalid TTL \"" + std::string(value) + "\" (want a duration of at least 1s, such as 90m or 24h)";
        return std::nullopt;
      }
      request.ttl = std::chrono::duration_cast<std::chrono::seconds>(*ttl);
    } else if (!user_id && !arg.starts_with("--")) {
      user_id = arg;
    } else {
      error = "unexpected argument \"" + std::string(arg) + "\"";
      return std::nullopt;
    }
  }
  if (!user_id) {
    error = "missing USER_ID";
    return std::nullopt;
  }
  auto uuid = platform::Uuid::Parse(*user_id);
  if (!uuid) {
    error = "invalid user id \"" + std::string(*user_id) + "\" (want a UUID)";
    return std::nullopt;
  }
  // The token names the parsed UUID's own text form, not the spelling that was typed.
  request.user_id = uuid->String();
  if (request.alg != "HS256" && request.alg != "HS384" && request.alg != "HS512") {
    error = "unknown algorithm \"" + request.alg + "\" (want HS256, HS384 or HS512)";
    return std::nullopt;
  }
  return request;
}

}  // namespace

int RunTokenCommand(int argc, char** argv) {
  std::string error;
  auto request = ParseArguments(argc, argv, error);
  if (!request) return Refuse(error);

  (void)platform::LoadDotenv(".env");  // optional, as for the server
  // Must follow the loading of `.env`, or a secret kept only there would read as empty.
  std::string secret = middleware::SecretFromEnvironment();
  if (secret.empty()) {
    return Refuse("JWT_SECRET is not set (put it in the environment or in .env, as for the server)");
  }

  std::int64_t now = platform::Time::Now().unix_seconds();
  auto token = middleware::IssueToken(request->user_id, secret, request->alg, now, now + request->ttl.count());
  if (!token) return Refuse("cannot sign the token");
  std::printf("%s\n", token->c_str());
  return 0;
}

}  // namespace app
