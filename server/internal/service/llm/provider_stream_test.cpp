// The providers' streamed calls against a fake model service that streams each protocol's own event
// shapes, and the token counts of both forms.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/httpclient.hpp"
#include "platform/sse.hpp"
#include "service/llm/anthropic_provider.hpp"
#include "service/llm/gemini_provider.hpp"
#include "service/llm/openai_provider.hpp"
#include "support/fake_llm.hpp"
#include "support/fiber_loop.hpp"

namespace service::llm {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testsupport::FakeLlm;
using testsupport::FakeResponse;

// Travels in the address of each Gemini call; the failure test searches every error text for it.
constexpr char kGeminiKey[] = "AIzaSECRET-123";
const char* const kKinds[] = {"openai", "deepseek", "anthropic", "gemini"};

// DeepSeek runs through the OpenAI class with another base and name. Any kind not listed falls
// through to Gemini, so a misspelt kind in a table tests the wrong provider.
std::unique_ptr<Provider> Make(const std::string& kind, const FakeLlm& fake) {
  if (kind == "openai") return NewOpenAIProvider("sk-test", fake.OpenAIBase(), "openai");
  if (kind == "deepseek") return NewOpenAIProvider("ds-test", fake.DeepSeekBase(), "deepseek");
  if (kind == "anthropic") return NewAnthropicProvider("ant-test", fake.AnthropicBase());
  return NewGeminiProvider(kGeminiKey, fake.GeminiBase());
}

// Polls up to 500 times at 10 ms, about 5 seconds, then asks once more for the final verdict. It
// is needed where the fake server may notice a closed connection only after the client's call has
// returned.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// What one call left behind. `result` is optional because it is filled in on the fiber; `usage` is
// the caller's own copy of the counts, readable even when the result is an error.
struct Streamed {
  std::optional<platform::Result<Generation>> result;
  std::vector<std::string> pieces;
  TokenUsage usage;
};

// One streamed call on a fiber, as the server makes it; `onPiece` may end the call.
Streamed Stream(Provider& provider, const Context& ctx,
                const std::function<bool(Streamed&)>& onPiece = nullptr) {
  // The fiber writes into this object by reference, so it is read and returned only after the loop
  // has run.
  Streamed out;
  testsupport::FiberLoop loop;
  loop.Spawn([&] {
    TextSink sink = [&](std::string_view piece) {
      // Copies the piece, since the view is only lent for the call, and records it before
      // `onPiece` decides. A refused piece therefore still counts as received.
      out.pieces.emplace_back(piece);
      return onPiece ? onPiece(out) : true;
    };
    // One-letter arguments keep the expected request bodies short enough to spell out in full.
    out.result.emplace(provider.GenerateStream(ctx, "m", "s", "u", sink, out.usage));
  });
  loop.Run();
  return out;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// Address, Accept header and body are compared as whole strings, so even a reordered JSON key
// fails. Three kinds ask for streaming inside the body; Gemini's body has no such field and asks
// through the address alone.
TEST(ProviderStreams, AskForTheStreamingForm) {
  struct Case {
    std::string kind;
    std::string target;
    std::string accept;
    std::string body;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", "text/event-stream",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
       R"("stream":true,"stream_options":{"include_usage":true}})"},
      {"deepseek", "/deepseek/v1/chat/completions", "text/event-stream",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
       R"("stream":true,"stream_options":{"include_usage":true}})"},
      {"anthropic", "/v1/messages", "text/event-stream",
       R"({"model":"m","max_tokens":1024,"system":"s","messages":[{"role":"user","content":"u"}],"stream":true})"},
      {"gemini", std::string("/v1beta/models/m:streamGenerateContent?alt=sse&key=") + kGeminiKey,
       "text/event-stream",
       R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[{"role":"user","parts":[{"text":"u"}]}]})"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the request count meaningful: exactly one request shows
    // that the provider did not retry.
    FakeLlm fake;
    fake.Push(c.kind, FakeLlm::Stream(c.kind, "hello"));
    auto provider = Make(c.kind, fake);
    Streamed got = Stream(*provider, Context::Background());
    ASSERT_TRUE(got.result->ok()) << c.kind << ": " << got.result->error().message();
    auto requests = fake.requests();
    // Has to be an ASSERT, as the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.kind;
    EXPECT_EQ(requests[0].target, c.target) << c.kind;
    EXPECT_EQ(requests[0].Header("Accept"), c.accept) << c.kind;
    EXPECT_EQ(requests[0].body, c.body) << c.kind;
  }
}

// Each event's text reaches the receiver in order, the result holds the whole text, and the counts
// come from the final events (OpenAI's usage chunk, Anthropic's message_start and message_delta,
// Gemini's last usageMetadata).
TEST(ProviderStreams, DeliverTheTextInOrderWithItsTokenCounts) {
  // Quotes, braces, line breaks, accented letters and an emoji have to survive JSON escaping and
  // the split into events unchanged.
  const std::string text =
      "```json\n[{\"strategy\":\"Witty\",\"content\":\"Déjà vu {\\\"x\\\"} 🚀\"},"
      "{\"strategy\":\"Calm\",\"content\":\"ok\"}]\n```";
  for (std::string kind : kKinds) {
    FakeLlm fake;
    fake.Push(kind, FakeLlm::Stream(kind, text, 500));
    auto provider = Make(kind, fake);
    // The deadline turns a stream that never finishes into a failure instead of a hung test run.
    Streamed got = Stream(*provider, Context::Background().WithTimeout(20s));
    ASSERT_TRUE(got.result->ok()) << kind << ": " << got.result->error().message();
    // Compares the pieces themselves, not just their sum: a provider that merged, split or trimmed
    // them would fail here.
    EXPECT_EQ(got.pieces, FakeLlm::Pieces(text)) << kind;
    EXPECT_EQ((*got.result)->text, text) << kind;
    // The expected completion count is the number of pieces, and it must appear both in the result
    // and in the caller's usage.
    std::int64_t completion = static_cast<std::int64_t>(FakeLlm::Pieces(text).size());
    EXPECT_EQ((*got.result)->usage.prompt_tokens, FakeLlm::kPromptTokens) << kind;
    EXPECT_EQ((*got.result)->usage.completion_tokens, completion) << kind;
    EXPECT_EQ(got.usage.prompt_tokens, FakeLlm::kPromptTokens) << kind;
    EXPECT_EQ(got.usage.completion_tokens, completion) << kind;
  }
}

// The first piece arrives while the answer is still being written; the caller's stop, or the
// receiver's refusal, ends the call there and closes the connection. The counts that came so far
// stay readable.
TEST(ProviderStreams, StopOrRefusalEndsTheCallAndClosesTheConnection) {
  struct Case {
    const char* name;
    bool refuse;  // else the context's stop
    std::string_view tag;
  };
  const Case cases[] = {{"stop", false, platform::kErrHttpCanceled}, {"refusal", true, kErrStreamStopped}};
  for (const auto& c : cases) {
    for (std::string kind : kKinds) {
      FakeLlm fake;
      // The held stream never completes by itself, so only the client's own action can end the
      // call.
      fake.Push(kind, FakeLlm::Stream(kind, "never finished", 0, /*hold=*/true));
      auto provider = Make(kind, fake);
      std::stop_source stop;
      Streamed got = Stream(*provider, Context(stop.get_token()), [&](Streamed&) {
        // With `refuse` false the receiver accepts the piece and the context is stopped; with
        // `refuse` true the context is left alone and the receiver returns false. Each case thus
        // exercises one way out, told apart by its tag.
        if (!c.refuse) stop.request_stop();
        return !c.refuse;
      });
      ASSERT_FALSE(got.result->ok()) << c.name << " " << kind;
      EXPECT_TRUE(got.result->error().Is(c.tag)) << c.name << " " << kind << ": " << got.result->error().message();
      // The piece that triggered the end is the only one: nothing more may be delivered after a
      // stop or a refusal.
      EXPECT_EQ(got.pieces.size(), 1u) << c.name << " " << kind;
      EXPECT_TRUE(Eventually([&] { return fake.server().streams_closed_by_client() == 1; })) << c.name << " " << kind;
      // The OpenAI protocol sends its counts in the last chunk, which a held stream never reaches,
      // so only the other two have a prompt count by now.
      if (kind == "anthropic" || kind == "gemini") {
        EXPECT_EQ(got.usage.prompt_tokens, FakeLlm::kPromptTokens) << c.name << " " << kind;
      }
    }
  }
}

TEST(ProviderStreams, FailOnErrorEventsAndBrokenStreams) {
  struct Case {
    const char* name;
    std::string kind;
    FakeResponse answer;
    std::string error;  // a part of the error text
    std::string pieces;  // the text that reached the receiver first
  };
  // Comment lines yield no events, so the limit on a single event never applies and only the bound
  // on the whole body can end this stream. A chunk is 14 bytes times 1000, so about 300 chunks
  // pass the 4 MiB.
  FakeResponse keep_alive_forever = FakeLlm::Endless();
  keep_alive_forever.endless_chunk.clear();
  for (int i = 0; i < 1000; ++i) keep_alive_forever.endless_chunk += ": keep-alive\n\n";
  // Valid events of 27 bytes each that carry no text: every one is far below the event limit, yet
  // together they pass the body limit after about 311 chunks of 13,500 bytes.
  FakeResponse gemini_forever = FakeLlm::Endless();
  gemini_forever.endless_chunk.clear();
  for (int i = 0; i < 500; ++i) gemini_forever.endless_chunk += "data: {\"candidates\":[]}\r\n\r\n";
  FakeResponse no_done = FakeLlm::Stream("openai", "abc");
  // Dropping the last chunk removes the protocol's end mark while the text still arrives in full,
  // which must not pass as success.
  no_done.chunks.pop_back();
  FakeResponse no_stop = FakeLlm::Stream("anthropic", "abc");
  no_stop.chunks.pop_back();
  // `pieces` holds what the receiver got before the failure: in the malformed OpenAI chunk case
  // the good first chunk has already delivered "a". The sizes in the texts are
  // kMaxStreamEventBytes (256 * 1024 = 262144) and kMaxAnswerBytes (4 << 20 = 4194304), so
  // changing either constant means changing these rows.
  const Case cases[] = {
      {"anthropic error event", "anthropic", FakeLlm::AnthropicStreamError("[{\"a", "overloaded_error", "Overloaded"),
       "anthropic stream error: Overloaded", "[{\"a"},
      {"openai error chunk", "openai",
       FakeLlm::RawStream({"data: {\"error\":{\"message\":\"rate limited\",\"type\":\"requests\"}}\n\n"}),
       "openai api error: stream error: rate limited", ""},
      {"openai malformed chunk", "openai",
       FakeLlm::RawStream({"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n",
                           "data: {\"choices\":[{\"delta\":\n\n"}),
       "openai api error: decode response", "a"},
      {"deepseek delta not an object", "deepseek",
       FakeLlm::RawStream({"data: {\"choices\":[{\"delta\":7}]}\n\n"}), "\"delta\" is not an object", ""},
      {"anthropic malformed event", "anthropic",
       FakeLlm::RawStream({"event: content_block_delta\ndata: [oops\n\n"}), "decode response", ""},
      {"gemini malformed response", "gemini", FakeLlm::RawStream({"data: {\"candidates\":5}\r\n\r\n"}),
       "\"candidates\" is not a list", ""},
      {"gemini error in the stream", "gemini",
       FakeLlm::RawStream({"data: {\"error\":{\"code\":500,\"message\":\"internal\"}}\r\n\r\n"}),
       "gemini stream error", ""},
      {"openai ends before [DONE]", "openai", no_done, "the stream ended before [DONE]", "abc"},
      {"anthropic ends before message_stop", "anthropic", no_stop, "the stream ended before message_stop", "abc"},
      {"gemini ends inside an event", "gemini", FakeLlm::RawStream({"data: {\"candidates\":[]}"}),
       "the stream ended inside an event", ""},
      {"openai endless event", "openai", FakeLlm::Endless(), "sse: event larger than 262144 bytes", ""},
      {"anthropic endless event", "anthropic", FakeLlm::Endless(), "sse: event larger than 262144 bytes", ""},
      {"gemini endless event", "gemini", FakeLlm::Endless(), "sse: event larger than 262144 bytes", ""},
      {"openai endless comments", "openai", keep_alive_forever, "response body larger than 4194304 bytes", ""},
      {"gemini endless events", "gemini", gemini_forever, "response body larger than 4194304 bytes", ""},
      {"openai error status", "openai", FakeResponse::Json(429, R"({"error":{"message":"slow down"}})"),
       "openai api error: status code 429, message: slow down", ""},
      {"anthropic error status", "anthropic", FakeResponse::Json(529, R"({"type":"error"})"),
       R"(anthropic error 529: {"type":"error"})", ""},
      {"gemini error status", "gemini", FakeResponse::Json(400, R"({"error":{"message":"bad"}})"),
       "gemini error 400", ""},
  };
  for (const auto& c : cases) {
    FakeLlm fake;
    fake.Push(c.kind, c.answer);
    auto provider = Make(c.kind, fake);
    Streamed got = Stream(*provider, Context::Background().WithTimeout(20s));
    ASSERT_FALSE(got.result->ok()) << c.name;
    const std::string& message = got.result->error().message();
    EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    // Checked for every kind, though it matters for Gemini, whose address holds the key.
    EXPECT_EQ(message.find(kGeminiKey), std::string::npos) << c.name << ": " << message;
    // Quoted text is at most 2048 bytes; the extra 300 leave room for the prefixes and the
    // truncation mark.
    EXPECT_LE(message.size(), kMaxQuotedBytes + 300) << c.name;
    EXPECT_EQ(Joined(got.pieces), c.pieces) << c.name;
    // Only an endless body is still being sent when the call fails, so only there must the client
    // be seen to hang up.
    if (!c.answer.endless_chunk.empty()) {
      EXPECT_TRUE(Eventually([&] { return fake.server().endless_bodies_closed_by_client() == 1; })) << c.name;
    }
  }
  // An oversized event is tagged as such.
  FakeLlm fake;
  fake.Push("openai", FakeLlm::Endless());
  auto provider = Make("openai", fake);
  // Runs without a deadline, so the size limit alone has to end the call. The table compares texts
  // only; this checks that the tag survives the provider's wrapping.
  Streamed got = Stream(*provider, Context::Background());
  ASSERT_FALSE(got.result->ok());
  EXPECT_TRUE(got.result->error().Is(platform::sse::kErrEventTooLarge)) << got.result->error().message();
}

// A stream that stalls mid-answer ends at the call's deadline, keeping what arrived.
TEST(ProviderStreams, StallEndsAtTheDeadline) {
  for (std::string kind : kKinds) {
    FakeLlm fake;
    fake.Push(kind, FakeLlm::Stream(kind, "half", 0, /*hold=*/true));
    auto provider = Make(kind, fake);
    // The whole text arrives at once and then nothing, so the 300 ms run out while the call waits
    // for more. The deadline has its own tag, distinct from the one for a caller's stop.
    Streamed got = Stream(*provider, Context::Background().WithTimeout(300ms));
    ASSERT_FALSE(got.result->ok()) << kind;
    EXPECT_TRUE(got.result->error().Is(platform::kErrHttpDeadline)) << kind << ": " << got.result->error().message();
    EXPECT_EQ(Joined(got.pieces), "half") << kind;
  }
}

// The whole answers' counts: read where the service puts them, zero where it leaves them out or
// garbles them, never a failure; the text is read as before.
TEST(Providers, ReadTokenCountsFromWholeAnswers) {
  struct Case {
    std::string kind;
    std::string body;
    TokenUsage usage;
  };
  // Counts that are no non-negative integer are expected as zero: the string "12", -3 and 8.5
  // alike, as well as a usage that is a list, null or absent.
  const Case cases[] = {
      {"openai",
       R"({"choices":[{"message":{"content":"t"}}],"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})",
       {12, 34}},
      {"deepseek", R"({"choices":[{"message":{"content":"t"}}]})", {0, 0}},
      {"openai", R"({"choices":[{"message":{"content":"t"}}],"usage":{"prompt_tokens":"12","completion_tokens":-3}})",
       {0, 0}},
      {"openai", R"({"choices":[{"message":{"content":"t"}}],"usage":[1,2]})", {0, 0}},
      {"anthropic", R"({"content":[{"type":"text","text":"t"}],"usage":{"input_tokens":7,"output_tokens":8}})",
       {7, 8}},
      {"anthropic", R"({"content":[{"type":"text","text":"t"}],"usage":{"output_tokens":8.5}})", {0, 0}},
      {"gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}],)"
       R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":6,"totalTokenCount":11}})",
       {5, 6}},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}],"usageMetadata":null})", {0, 0}},
  };
  for (const auto& c : cases) {
    FakeLlm fake;
    fake.Push(c.kind, FakeResponse::Json(200, c.body));
    // Called directly on the test's thread, without the fiber loop of the streamed tests. The
    // provider is a temporary that is gone after this statement, while the result owns its text
    // and counts.
    auto got = Make(c.kind, fake)->Generate(Context::Background(), "m", "s", "u");
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    // The text is checked in the garbled cases too, since a bad count must not cost the answer.
    EXPECT_EQ(got->text, "t") << c.body;
    EXPECT_EQ(got->usage.prompt_tokens, c.usage.prompt_tokens) << c.body;
    EXPECT_EQ(got->usage.completion_tokens, c.usage.completion_tokens) << c.body;
  }
}

}  // namespace
}  // namespace service::llm
