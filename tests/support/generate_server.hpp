#pragma once
// The fixture of the suites that generate replies through the built server: a test database, a fake
// model service as the OpenAI provider, the server started on them, and calls with a caller's token.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace testsupport {

class GenerateServer : public ::testing::Test {
 protected:
  // `secret` signs the callers' tokens.
  explicit GenerateServer(std::string_view secret) : secret_(secret) {}

  // Settings beside the fixture's own.
  virtual std::map<std::string, std::string> ExtraEnv() const { return {}; }

  // The settings of a server on `port`: the test database, the fake model as the OpenAI provider, no
  // Nitter, and monitor rounds too rare to come during a test.
  std::map<std::string, std::string> ServerEnv(int port) const;
  // The settings that add the fake model as the Anthropic provider too.
  std::map<std::string, std::string> AnthropicEnv() const;

  // Starts server_ on a fresh port_ with ServerEnv, ExtraEnv and `extra_env`; fails the test when it
  // does not come up.
  void StartServer(std::map<std::string, std::string> extra_env = {});

  void AddProSubscription(std::string_view user);
  std::string Bearer(std::string_view user) const { return BearerFor(user, secret_); }

  // The bytes of a generate request from `user` with the JSON `body`.
  std::string GenerateRequest(std::string_view user, std::string_view body, bool streamed = false) const;

  struct Call {
    std::string_view user;
    std::string_view method = "POST";
    std::string_view target = "/api/v1/ai/generate";
    std::string_view body;  // sent as JSON when not empty
    bool streamed = false;  // asks for server-sent events
    std::vector<std::string> idempotency_keys;  // one Idempotency-Key line each
  };
  // The answer to `call` on `port`; an empty response (and a failed test) when none comes.
  HttpResponse Send(int port, const Call& call) const;

  ::testing::TestDb db_;
  FakeLlm llm_;
  int port_ = 0;
  std::optional<ServerProcess> server_;

 private:
  std::string secret_;
};

}  // namespace testsupport
