// `server token`: the tokens it prints are accepted by a running server with the same secret, and
// wrong arguments or a missing secret end with a message and exit status 2.

#include <chrono>
#include <cctype>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "middleware/jwt.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace {

using testsupport::ServerProcess;

// Runs the `token` subcommand as a child process and checks its exit status, output and tokens.
// The first test starts a server on a test database, registers a user, and proves each printed
// token twice: by fetching that user over HTTP and by verifying it at chosen times. The second
// runs just the command over a table of bad calls. Both go through Token() and share kSecret,
// which has to match on both sides for a token to verify.
constexpr const char* kSecret = "token-command-secret";

struct CommandRun {
  // Stays -1 when no exit status was obtained, which matches neither the 0 nor the 2 that the
  // tests expect.
  int status = -1;
  std::string out, err;
};

// Runs `server token ARGS...` in `work_dir` with `env` and waits for it to end.
CommandRun Token(std::vector<std::string> args, const std::string& work_dir, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "token");
  ServerProcess process({.env = std::move(env), .work_dir = work_dir, .args = std::move(args)});
  // The output is read after this wait so that it covers the whole run. EXPECT is used because a
  // fatal ASSERT cannot return from a function with a result.
  auto status = process.WaitExit();
  EXPECT_TRUE(status) << "server token did not end";
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

TEST(TokenCommand, PrintsTokensTheServerAccepts) {
  testing::TestDb db;
  int port = testsupport::FreePort();
  ServerProcess server({.env = {{"DATABASE_URL", db.url()},
                                {"SERVER_PORT", std::to_string(port)},
                                {"JWT_SECRET", kSecret},
                                {"NITTER_BASE_URL", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())}}});
  ASSERT_TRUE(server.WaitUntilServing(port)) << server.Stderr();
  auto registered = testsupport::Fetch(port, "POST", "/api/v1/users/register", {{"Content-Type", "application/json"}},
                                       R"({"email":"token-command@example.com"})");
  ASSERT_TRUE(registered && registered->status == 200);
  std::string id = nlohmann::json::parse(registered->body)["data"]["id"];
  // The upper-case form goes to the command, while the checks below still expect the id as the
  // server gave it.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The secret comes from .env here, as the server would read it.
  testsupport::WorkDir dir;
  dir.WriteFile(".env", std::string("JWT_SECRET=") + kSecret + "\n");
  struct Case {
    std::vector<std::string> args;
    std::chrono::seconds ttl;
  };
  const Case cases[] = {
      {{id}, std::chrono::hours(24)},
      {{upper, "--alg", "HS512", "--ttl", "90m"}, std::chrono::minutes(90)},
      {{"--ttl", "1h", id, "--alg", "HS384"}, std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Taken before the run, so the token cannot be issued earlier. With before = 1000 and a TTL of
    // 3600 it must verify at 4599 and fail at 4602, which leaves room for the clock to tick during
    // the run.
    std::int64_t before = std::time(nullptr);
    CommandRun run = Token(c.args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // Stops here on empty output, where size() - 1 below would wrap around.
    ASSERT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
    std::string token = run.out.substr(0, run.out.size() - 1);

    auto me = testsupport::Fetch(port, "GET", "/api/v1/users/me", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200) << me->body;
    EXPECT_EQ(nlohmann::json::parse(me->body)["data"]["id"], id);
    // Valid for the TTL asked for, no longer.
    EXPECT_EQ(middleware::VerifyToken(token, kSecret, before + c.ttl.count() - 1), id);
    EXPECT_EQ(middleware::VerifyToken(token, kSecret, before + c.ttl.count() + 2), std::nullopt);
  }
}

TEST(TokenCommand, RefusesBadArgumentsAndAMissingSecretWithStatus2) {
  // No server or database is started in this test, so the id just has to be well formed.
  const std::string id = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::map<std::string, std::string> with_secret = {{"JWT_SECRET", kSecret}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Every case but the last supplies the secret, so the bad argument alone causes the failure.
  const Case cases[] = {
      {{}, with_secret, "missing USER_ID"},
      {{"not-a-uuid"}, with_secret, "invalid user id \"not-a-uuid\" (want a UUID)"},
      {{id, "--alg", "RS256"}, with_secret, "unknown algorithm \"RS256\""},
      {{id, "--alg", "none"}, with_secret, "unknown algorithm \"none\""},
      {{id, "--ttl", "tomorrow"}, with_secret, "invalid TTL \"tomorrow\""},
      {{id, "--ttl", "0s"}, with_secret, "invalid TTL \"0s\""},
      {{id, "--ttl"}, with_secret, "--ttl needs a value"},
      {{id, id}, with_secret, "unexpected argument"},
      {{id, "--exp", "1h"}, with_secret, "unexpected argument \"--exp\""},
      {{id}, {}, "JWT_SECRET is not set"},
  };
  testsupport::WorkDir dir;  // no .env
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandRun run = Token(c.args, dir.path(), c.env);
    EXPECT_EQ(run.status, 2);
    // Nothing may reach standard output, or a script capturing it would take the text for a token.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("server token: " + c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: server token USER_ID"), std::string::npos) << run.err;
  }
}

}  // namespace
