// Idempotent generation through the built server against a fake model service that records its
// calls: a key's replay without a model call, JSON and streamed, another body refused, a key busy
// while its first request runs, a failed generation freeing its key, invalid keys, and all of it
// across two servers on one database.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/gate.hpp"
#include "support/generate_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::Gate;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "idempotency-test-secret";
constexpr std::string_view kUser = "7e2d4c1b-9a8f-4e3d-8c2b-1a0f9e8d7c6b";
constexpr std::string_view kOtherUser = "7e2d4c1b-9a8f-4e3d-8c2b-1a0f9e8d7c6c";
constexpr std::string_view kReplies =
    R"([{"strategy":"A","content":"first"},{"strategy":"B","content":"second"}])";
constexpr std::string_view kBody = R"({"tweet_content":"Shipping beats polishing"})";
constexpr std::string_view kOtherBody = R"({"tweet_content":"Polishing beats shipping"})";

std::string Envelope(int code, std::string_view message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"(","data":null})" + "\n";
}

class IdempotentGeneration : public testsupport::GenerateServer {
 protected:
  IdempotentGeneration() : GenerateServer(kSecret) {
    for (std::string_view user : {kUser, kOtherUser}) AddProSubscription(user);
    llm_.SetDefault("openai", FakeLlm::Answer("openai", kReplies));
  }

  // One more server on the test database; returns its port.
  int StartServer() {
    int port = testsupport::FreePort();
    std::map<std::string, std::string> env = ServerEnv(port);
    env.emplace("PERFORMANCE_INTERVAL", "1h");
    auto& server =
        servers_.emplace_back(std::make_unique<ServerProcess>(ServerProcess::Options{.env = std::move(env)}));
    EXPECT_TRUE(server->WaitUntilServing(port)) << server->Stderr();
    return port;
  }

  struct Call {
    std::vector<std::string> keys;  // one Idempotency-Key line each
    std::string_view body = kBody;
    bool streamed = false;
    std::string_view user = kUser;
  };

  HttpResponse Generate(int port, const Call& call) const {
    return Send(port, {.user = call.user, .body = call.body, .streamed = call.streamed, .idempotency_keys = call.keys});
  }

  std::size_t ModelCalls() const { return llm_.requests().size(); }

  // Waits (bounded) until the fake model has received `n` requests.
  bool AwaitModelCalls(std::size_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (ModelCalls() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// The JSON data of an answer's envelope, for comparing a streamed `done` with it.
std::string DataOf(const std::string& envelope) {
  std::string start = R"({"code":200,"message":"success","data":)";
  EXPECT_EQ(envelope.rfind(start, 0), 0u) << envelope;
  return envelope.substr(start.size(), envelope.size() - start.size() - 2);
}

TEST_F(IdempotentGeneration, TheSameKeyAndBodyReplayTheAnswerWithoutAModelCall) {
  int port = StartServer();
  HttpResponse first = Generate(port, {.keys = {"retry-1"}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(ModelCalls(), 1u);

  HttpResponse again = Generate(port, {.keys = {"retry-1"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Header("Content-Type"), first.Header("Content-Type"));
  EXPECT_EQ(again.body, first.body);

  // Streamed, the stored answer comes as the streamed route sends it.
  HttpResponse streamed = Generate(port, {.keys = {"retry-1"}, .streamed = true});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.body,
            "event: reply\ndata: {\"content\":\"first\",\"strategy\":\"A\"}\n\n"
            "event: reply\ndata: {\"content\":\"second\",\"strategy\":\"B\"}\n\n"
            "event: done\ndata: " +
                DataOf(first.body) + "\n\n");
  EXPECT_EQ(ModelCalls(), 1u);

  // Keys are the caller's own: another user's same key generates.
  EXPECT_EQ(Generate(port, {.keys = {"retry-1"}, .user = kOtherUser}).status, 200);
  EXPECT_EQ(ModelCalls(), 2u);
  // Without the header nothing is kept.
  EXPECT_EQ(Generate(port, {}).body, first.body);
  EXPECT_EQ(ModelCalls(), 3u);
  EXPECT_EQ(db_.Value("SELECT count(*) FROM idempotency_keys"), "2");
}

TEST_F(IdempotentGeneration, AStreamedFirstAnswerReplaysAsTheJsonAnswerToo) {
  int port = StartServer();
  llm_.Push("openai", FakeLlm::Stream("openai", kReplies));
  HttpResponse streamed = Generate(port, {.keys = {"s1"}, .streamed = true});
  ASSERT_EQ(streamed.status, 200);
  std::size_t done = streamed.body.find("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos) << streamed.body;

  HttpResponse json = Generate(port, {.keys = {"s1"}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ("event: done\ndata: " + DataOf(json.body) + "\n\n", streamed.body.substr(done));
  EXPECT_EQ(Generate(port, {.keys = {"s1"}, .streamed = true}).body, streamed.body);
  EXPECT_EQ(ModelCalls(), 1u);
}

TEST_F(IdempotentGeneration, AnotherBodyWithTheKeyIsRefused) {
  int port = StartServer();
  ASSERT_EQ(Generate(port, {.keys = {"k"}}).status, 200);
  for (bool streamed : {false, true}) {
    HttpResponse other = Generate(port, {.keys = {"k"}, .body = kOtherBody, .streamed = streamed});
    EXPECT_EQ(other.status, 422) << streamed;
    EXPECT_EQ(other.body,
              Envelope(4220, "This Idempotency-Key was already used with a different request body"));
  }
  EXPECT_EQ(ModelCalls(), 1u);
}

TEST_F(IdempotentGeneration, AFailedGenerationFreesTheKeyForARetry) {
  int port = StartServer();
  // "openai" is asked twice: as the default and at its place in the fallback order.
  for (int i = 0; i < 2; ++i)
    llm_.Push("openai", FakeResponse::Json(500, R"({"error":{"message":"overloaded"}})"));
  HttpResponse failed = Generate(port, {.keys = {"k"}});
  ASSERT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(db_.Value("SELECT count(*) FROM idempotency_keys"), "0");

  HttpResponse retried = Generate(port, {.keys = {"k"}});
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(Generate(port, {.keys = {"k"}}).body, retried.body);
  EXPECT_EQ(ModelCalls(), 3u);
}

// Storing an answer deletes keys older than a day, any user's.
TEST_F(IdempotentGeneration, AStoredAnswerPurgesExpiredKeys) {
  int port = StartServer();
  for (std::string_view row :
       {"'old', now() - interval '25 hours'", "'recent', now() - interval '23 hours'"}) {
    db_.Sql(
        fmt::format("INSERT INTO idempotency_keys (user_id, key, created_at, body_hash, state, answer) "
                    "VALUES ('{}', {}, 'h', 'done', '{{}}')",
                    kOtherUser, row));
  }
  ASSERT_EQ(Generate(port, {.keys = {"new"}}).status, 200);
  EXPECT_EQ(db_.Value("SELECT string_agg(key, ',' ORDER BY key) FROM idempotency_keys"), "new,recent");
}

// Keys that cannot be read leave generation as it is without them, and say so in the log.
TEST_F(IdempotentGeneration, WithoutItsTableAKeyedGenerationGoesAheadAndIsLogged) {
  int port = StartServer();
  db_.Sql("DROP TABLE idempotency_keys");
  for (int i = 0; i < 2; ++i) {
    HttpResponse answer = Generate(port, {.keys = {"k"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_EQ(ModelCalls(), 2u);
  EXPECT_TRUE(
      servers_.front()->WaitForStderr("Generating without idempotency key k of user " + std::string(kUser)))
      << servers_.front()->Stderr();
}

TEST_F(IdempotentGeneration, KeysThatAreNotOneTo200VisibleAsciiCharactersAreABadRequest) {
  int port = StartServer();
  const std::string invalid = "Idempotency-Key must be visible ASCII characters only (no spaces)";
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{""}, "Idempotency-Key must not be empty"},
      {{std::string(201, 'k')}, "Idempotency-Key must be at most 200 characters"},
      {{"two words"}, invalid},
      {{"caf\xc3\xa9"}, invalid},
      {{"a\tb"}, invalid},
      {{"a", "b"}, "Idempotency-Key must be given once"},
  };
  for (const auto& c : cases) {
    HttpResponse answer = Generate(port, {.keys = c.keys});
    EXPECT_EQ(answer.status, 400) << c.message;
    EXPECT_EQ(answer.body, Envelope(4001, c.message));
  }
  EXPECT_EQ(ModelCalls(), 0u);
  for (std::string key : {std::string(200, '~'), std::string("!"), std::string("A-b_9.:/{}\"")}) {
    EXPECT_EQ(Generate(port, {.keys = {key}}).status, 200) << key;
  }
}

// Two servers on one database: while one generates for a key the other refuses it as busy; once
// answered, either replays it and refuses another body.
TEST_F(IdempotentGeneration, KeysHoldAcrossServersOnOneDatabase) {
  int a = StartServer();
  int b = StartServer();
  FakeResponse held = FakeLlm::Answer("openai", kReplies);
  held.chunks = {held.body};
  held.body.clear();
  auto gate = std::make_shared<Gate>();
  held.before_chunk = [gate](std::size_t) { gate->Wait(); };
  llm_.Push("openai", held);
  std::optional<HttpResponse> first;
  std::thread running([&] { first = Generate(a, {.keys = {"shared"}}); });
  EXPECT_TRUE(AwaitModelCalls(1));
  for (int port : {a, b}) {
    for (bool streamed : {false, true}) {
      HttpResponse busy = Generate(port, {.keys = {"shared"}, .streamed = streamed});
      EXPECT_EQ(busy.status, 409) << streamed;
      EXPECT_EQ(busy.body, Envelope(4091, "A request with this Idempotency-Key is still in progress"));
    }
  }
  gate->Open();
  running.join();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  for (int port : {b, a}) EXPECT_EQ(Generate(port, {.keys = {"shared"}}).body, first->body);
  EXPECT_EQ(Generate(b, {.keys = {"shared"}, .body = kOtherBody}).status, 422);
  EXPECT_EQ(ModelCalls(), 1u);
}

}  // namespace
