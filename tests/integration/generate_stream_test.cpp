// Reply generation answered as server-sent events, through the built server against a fake model
// service that streams: events in order as the candidates complete, the fallback chain before the
// first event, a failure after it, a model answer that is not a list, and the client leaving.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_llm.hpp"
#include "support/gate.hpp"
#include "support/generate_server.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::Gate;
using testsupport::HttpClient;

constexpr std::string_view kSecret = "generate-stream-test-secret";
constexpr std::string_view kUser = "0b6f2c1e-7a3d-4e58-9c21-5f4a8d3e6b70";
constexpr std::string_view kTwoCandidates =
    R"([{"strategy":"A","content":"first"},{"strategy":"B","content":"second"}])";
constexpr std::string_view kEnvelopeStart = R"({"code":200,"message":"success","data":)";

struct Event {
  std::string name;
  std::string data;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << ": " << e.data; }

// One streamed answer read off the socket as it comes.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}

  // Reads until `needle` has come; false when the connection ends or nothing comes for 30 s.
  bool ReadUntil(std::string_view needle) {
    while (raw_.find(needle) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool ReadToTheLastChunk() { return ReadUntil("\r\n0\r\n\r\n"); }

  std::string Head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 2); }

  // The chunked body joined.
  std::string Body() const {
    std::string body;
    std::size_t at = raw_.find("\r\n\r\n") + 4;
    for (;;) {
      std::size_t line_end = raw_.find("\r\n", at);
      if (line_end == std::string::npos) break;
      std::size_t size = std::stoul(raw_.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      body += raw_.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return body;
  }

  std::vector<Event> Events() const {
    std::vector<Event> events;
    std::string body = Body();
    std::size_t at = 0;
    for (std::size_t end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string block = body.substr(at, end - at);
      std::size_t nl = block.find('\n');
      events.push_back({block.substr(0, nl), block.substr(nl + 1)});
    }
    EXPECT_EQ(at, body.size()) << "a partial event: " << body.substr(at);
    return events;
  }

 private:
  int fd_;
  std::string raw_;
};

Event Reply(std::string_view data) { return {"event: reply", "data: " + std::string(data)}; }
Event Done(std::string_view data) { return {"event: done", "data: " + std::string(data)}; }

class GenerateStreamThroughServer : public testsupport::GenerateServer {
 protected:
  GenerateStreamThroughServer() : GenerateServer(kSecret) {}

  std::map<std::string, std::string> ExtraEnv() const override { return AnthropicEnv(); }

  void SetUp() override {
    AddProSubscription(kUser);
    StartServer();
  }

  std::string Request(bool streamed) const {
    return GenerateRequest(kUser, R"({"tweet_content":"Shipping beats polishing","identity":"indie founder"})",
                           streamed);
  }

  // The non-streamed answer to a model answer of `text`: its whole response.
  testsupport::HttpResponse JsonAnswer(std::string_view text) {
    llm_.Push("openai", FakeLlm::Answer("openai", text));
    return JsonAnswer();
  }
  testsupport::HttpResponse JsonAnswer() {
    HttpClient client(port_);
    EXPECT_TRUE(client.SendRaw(Request(false)));
    auto answer = client.ReadResponse();
    EXPECT_TRUE(answer) << client.error();
    return answer ? *answer : testsupport::HttpResponse{};
  }

  // The `data` of the non-streamed answer.
  std::string JsonData(std::string_view text) {
    std::string body = JsonAnswer(text).body;
    EXPECT_EQ(body.substr(0, kEnvelopeStart.size()), kEnvelopeStart) << body;
    if (body.size() < kEnvelopeStart.size() + 2) return body;
    return body.substr(kEnvelopeStart.size(), body.size() - kEnvelopeStart.size() - 2);
  }

  // Sends a streamed request and reads its whole answer.
  std::vector<Event> StreamedEvents(std::string* head = nullptr) {
    HttpClient client(port_);
    EXPECT_TRUE(client.SendRaw(Request(true)));
    StreamReader reader(client.fd());
    EXPECT_TRUE(reader.ReadToTheLastChunk()) << reader.Head();
    if (head != nullptr) *head = reader.Head();
    return reader.Events();
  }

};

// Each candidate goes out as soon as the model has written it whole: the model holds the rest of its
// answer until the test has seen the first event. `done` carries the non-streamed answer's data, and
// the connection serves a next request after the stream.
TEST_F(GenerateStreamThroughServer, SendsEachCandidateAsItCompletesThenTheAnswersData) {
  const std::string expected_data = JsonData(kTwoCandidates);

  std::vector<std::string> pieces = FakeLlm::Pieces(kTwoCandidates);
  std::size_t first_done = 0;  // the piece that closes the first candidate
  for (std::string joined; joined.find(R"("first"})") == std::string::npos; ++first_done) joined += pieces[first_done];
  auto gate = std::make_shared<Gate>();
  FakeResponse stream = FakeLlm::Stream("openai", kTwoCandidates);
  // Chunk 0 is the role chunk; chunk i + 1 carries piece i.
  stream.before_chunk = [gate, hold_at = first_done + 1](std::size_t i) {
    if (i == hold_at) gate->Wait();
  };
  llm_.Push("openai", stream);

  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(Request(true)));
  StreamReader reader(client.fd());
  ASSERT_TRUE(reader.ReadUntil("\r\n\r\n"));
  std::string head = reader.Head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  for (std::string_view line : {"\r\nContent-Type: text/event-stream\r\n", "\r\nCache-Control: no-cache\r\n",
                                "\r\nX-Accel-Buffering: no\r\n", "\r\nTransfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  ASSERT_TRUE(reader.ReadUntil(R"("strategy":"A"})" "\n\n"));
  EXPECT_EQ(reader.Events(), (std::vector<Event>{Reply(R"({"content":"first","strategy":"A"})")}));
  gate->Open();
  ASSERT_TRUE(reader.ReadToTheLastChunk());
  EXPECT_EQ(reader.Events(), (std::vector<Event>{Reply(R"({"content":"first","strategy":"A"})"),
                                                 Reply(R"({"content":"second","strategy":"B"})"),
                                                 Done(expected_data)}));

  llm_.Push("openai", FakeLlm::Answer("openai", kTwoCandidates));
  ASSERT_TRUE(client.SendRaw(Request(false)));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next) << client.error();
  EXPECT_EQ(next->body, std::string(kEnvelopeStart) + expected_data + "}\n");
}

// The fallback chain decides before the first event: a provider that fails outright, or breaks off
// before its first candidate is whole, hands over to the next, whose events alone go out.
TEST_F(GenerateStreamThroughServer, FallsBackBeforeTheFirstEvent) {
  const std::string expected_data = JsonData(kTwoCandidates);
  const FakeResponse failures[] = {
      FakeResponse::Json(500, R"({"error":{"message":"down"}})"),
      FakeLlm::RawStream({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[{\\\"strategy\"}}]}\n\n",
                          "data: {\"error\":{\"message\":\"boom\"}}\n\n"}),
  };
  for (const auto& failure : failures) {
    llm_.Push("openai", failure);
    llm_.Push("anthropic", FakeLlm::Stream("anthropic", kTwoCandidates));
    std::size_t before = llm_.requests().size();
    EXPECT_EQ(StreamedEvents(), (std::vector<Event>{Reply(R"({"content":"first","strategy":"A"})"),
                                                    Reply(R"({"content":"second","strategy":"B"})"),
                                                    Done(expected_data)}));
    auto requests = llm_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(FakeLlm::ProviderOf(requests[before]), "openai");
    EXPECT_EQ(FakeLlm::ProviderOf(requests[before + 1]), "anthropic");
    EXPECT_NE(requests[before + 1].body.find("\"stream\":true"), std::string::npos) << requests[before + 1].body;
  }
}

// When every provider fails before any event, the answer is the JSON answer's, byte for byte.
TEST_F(GenerateStreamThroughServer, EveryProviderFailingBeforeAnEventAnswersAsTheJsonAnswer) {
  llm_.SetDefault("openai", FakeResponse::Json(500, R"({"error":{"message":"down"}})"));
  llm_.SetDefault("anthropic", FakeResponse::Json(500, R"({"error":{"type":"api_error","message":"down"}})"));
  testsupport::HttpResponse json = JsonAnswer();
  EXPECT_EQ(json.status, 502);

  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(Request(true)));
  auto streamed = client.ReadResponse();
  ASSERT_TRUE(streamed) << client.error();
  EXPECT_EQ(streamed->status, json.status);
  EXPECT_EQ(streamed->Header("Content-Type"), "application/json");
  EXPECT_EQ(streamed->body, json.body);
}

// After an event has gone out, a failure ends the stream with one error event and no other
// provider is asked.
TEST_F(GenerateStreamThroughServer, AFailureAfterTheFirstEventEndsWithOneErrorEvent) {
  llm_.Push("openai", FakeLlm::RawStream(
                          {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[{\\\"strategy\\\":\\\"A\\\","
                           "\\\"content\\\":\\\"first\\\"},\"}}]}\n\n",
                           "data: {\"error\":{\"message\":\"boom\"}}\n\n"}));
  std::size_t before = llm_.requests().size();
  EXPECT_EQ(StreamedEvents(),
            (std::vector<Event>{
                Reply(R"({"content":"first","strategy":"A"})"),
                {"event: error",
                 R"(data: {"code":5002,"message":"Failed to generate AI reply: provider openai failed mid-stream: )"
                 R"(openai api error: stream error: boom"})"}}));
  EXPECT_EQ(llm_.requests().size(), before + 1);
}

// A model answer that is not a list goes out at the end as the one fallback reply the JSON answer
// holds.
TEST_F(GenerateStreamThroughServer, AnAnswerThatIsNoListStreamsItsFallbackReply) {
  for (std::string_view text : {"Ship it today.", "```json\n{\"strategy\":\"A\"}\n```"}) {
    const std::string expected_data = JsonData(text);
    llm_.Push("openai", FakeLlm::Stream("openai", text));
    std::string reply = expected_data.substr(std::string_view(R"({"replies":[)").size());
    reply.resize(reply.size() - 2);
    EXPECT_EQ(StreamedEvents(), (std::vector<Event>{Reply(reply), Done(expected_data)})) << text;
  }
}

// The client leaving during the stream ends the provider call.
TEST_F(GenerateStreamThroughServer, TheClientLeavingEndsTheProviderCall) {
  llm_.Push("openai", FakeLlm::Stream("openai", kTwoCandidates, 0, true));
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(Request(true)));
    StreamReader reader(client.fd());
    ASSERT_TRUE(reader.ReadUntil(R"("strategy":"B"})" "\n\n"));
  }
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = llm_.server().streams_closed_by_client() == 1;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
