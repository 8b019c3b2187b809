/*
 * Runs the OpenAI, Anthropic and Gemini providers against a fake HTTP server and checks both ends
 * of a call: the request that goes out, and the text or error that comes back. A test builds a
 * provider aimed at a FakeLlm, queues an answer with Push, calls GenerateReply and then looks at
 * the result and at the requests the fake recorded. With nothing queued the fake answers with the
 * text "ok", which several tests rely on. Answers have to be queued before the call they are for,
 * and several loops build a new FakeLlm per case so that answers and recorded requests don't carry
 * over.
 */
#include "service/llm/provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "service/llm/anthropic_provider.hpp"
#include "service/llm/gemini_provider.hpp"
#include "service/llm/openai_provider.hpp"
#include "support/fake_llm.hpp"
#include "platform/fiber.hpp"

namespace service::llm {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testsupport::FakeLlm;
using testsupport::FakeResponse;
using testsupport::HeaderLines;

// Gemini carries its key in the request address, so the tests expect this value in targets and
// search error messages for it.
constexpr char kGeminiKey[] = "AIzaSECRET-123";

// DeepSeek uses the OpenAI implementation with its own key, base address and name; the name is
// what Name() returns and what its errors start with. Any kind other than the three compared here
// gives Gemini. The suffix is joined to the base address as it is, which lets a case try a
// trailing slash.
std::unique_ptr<Provider> Make(const std::string& kind, const FakeLlm& fake, const std::string& suffix = "") {
  if (kind == "openai") return NewOpenAIProvider("sk-test", fake.OpenAIBase() + suffix, "openai");
  if (kind == "deepseek") return NewOpenAIProvider("ds-test", fake.DeepSeekBase() + suffix, "deepseek");
  if (kind == "anthropic") return NewAnthropicProvider("ant-test", fake.AnthropicBase() + suffix);
  return NewGeminiProvider(kGeminiKey, fake.GeminiBase() + suffix);
}

// Header order, JSON key order and escaping all count here, because the headers are compared as an
// ordered list and the body byte for byte.
TEST(Providers, SendExactlyTheirProtocolsRequest) {
  struct Case {
    std::string kind;
    std::string base_suffix;
    std::string system;
    std::string target;
    HeaderLines headers;  // after Host and Accept-Encoding, before Content-Length
    std::string body;
  };
  const Case cases[] = {
      {"openai",
       "/",
       "Be <brief> & kind",
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-test"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"}},
       R"({"model":"m-1","messages":[{"role":"system","content":"Be \u003cbrief\u003e \u0026 kind"},)"
       R"({"role":"user","content":"Say \"hi\"\n"}]})"},
      {"deepseek",
       "",
       "",
       "/deepseek/v1/chat/completions",
       {{"Authorization", "Bearer ds-test"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"}},
       R"({"model":"m-1","messages":[{"role":"system"},{"role":"user","content":"Say \"hi\"\n"}]})"},
      {"anthropic",
       "",
       "sys",
       "/v1/messages",
       {{"x-api-key", "ant-test"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
       R"({"model":"m-1","max_tokens":1024,"system":"sys","messages":[{"role":"user","content":"Say \"hi\"\n"}]})"},
      {"anthropic",
       "/",
       "sys",
       "/v1//messages",
       {{"x-api-key", "ant-test"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
       R"({"model":"m-1","max_tokens":1024,"system":"sys","messages":[{"role":"user","content":"Say \"hi\"\n"}]})"},
      {"gemini",
       "",
       "sys",
       std::string("/v1beta/models/m-1:generateContent?key=") + kGeminiKey,
       {{"Content-Type", "application/json"}},
       R"({"systemInstruction":{"parts":[{"text":"sys"}]},)"
       R"("contents":[{"role":"user","parts":[{"text":"Say \"hi\"\n"}]}]})"},
      {"gemini",
       "/",
       "sys",
       std::string("/v1beta/models//m-1:generateContent?key=") + kGeminiKey,
       {{"Content-Type", "application/json"}},
       R"({"systemInstruction":{"parts":[{"text":"sys"}]},)"
       R"("contents":[{"role":"user","parts":[{"text":"Say \"hi\"\n"}]}]})"},
  };
  for (const auto& c : cases) {
    FakeLlm fake;
    auto provider = Make(c.kind, fake, c.base_suffix);
    EXPECT_EQ(provider->Name(), c.kind);
    auto text = provider->GenerateReply(Context::Background(), "m-1", c.system, "Say \"hi\"\n");
    ASSERT_TRUE(text.ok()) << c.kind << ": " << text.error().message();
    EXPECT_EQ(text.value(), "ok");

    auto got = fake.requests();
    // Stops the test on a wrong count, because the checks below read got[0].
    ASSERT_EQ(got.size(), 1u) << c.kind;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, c.target) << c.kind;
    // The fake's port is known only at run time, so the full list is put together here around the
    // case's own headers. Content-Length counts the bytes of the expected body, escapes included.
    HeaderLines expected = {{"Host", "127.0.0.1:" + std::to_string(fake.server().port())},
                            {"Accept-Encoding", "gzip"}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    expected.emplace_back("Content-Length", std::to_string(c.body.size()));
    EXPECT_EQ(got[0].headers, expected) << c.kind << c.base_suffix;
    EXPECT_EQ(got[0].body, c.body) << c.kind;
  }
}

// The first choice, content block or candidate part is the answer, and later ones don't stand in
// for it: a Gemini candidate without parts is an error even when the next candidate has text.
// Statuses are judged differently too: OpenAI reads choices out of a 302, while Anthropic and
// Gemini report a 201 as an error.
TEST(Providers, ReadTheFirstAnswerOrReportTheirErrors) {
  struct Case {
    std::string kind;
    FakeResponse answer;
    // An empty string here means the call succeeds with no text, as for OpenAI's null content;
    // nullopt means it has to fail.
    std::optional<std::string> text;  // expected text, or
    std::string error;                // the expected error (a prefix when it ends in "...")
  };
  auto json = [](int status, std::string body) { return FakeResponse::Json(status, std::move(body)); };
  const Case cases[] = {
      // OpenAI-compatible
      {"openai", json(200, R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})"),
       "one", ""},
      {"openai", json(200, R"({"choices":[{"message":{"content":null}}]})"), "", ""},
      {"openai", json(200, R"({"choices":[]})"), std::nullopt, "openai returned no choices"},
      {"deepseek", json(200, R"({"id":"x"})"), std::nullopt, "deepseek returned no choices"},
      {"openai", json(401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"),
       std::nullopt, "openai api error: status code 401, message: Incorrect API key"},
      {"deepseek", json(503, "busy"), std::nullopt, "deepseek api error: status code 503, body: busy"},
      {"openai", json(200, "not json"), std::nullopt, "openai api error: decode response: ..."},
      {"openai", json(302, R"({"choices":[{"message":{"content":"kept"}}]})"), "kept", ""},
      // Anthropic
      {"anthropic",
       json(200, R"({"content":[{"type":"text","text":"first"},{"type":"text","text":"second"}]})"), "first",
       ""},
      {"anthropic", json(200, R"({"content":[{"type":"text","text":""}]})"), "", ""},
      {"anthropic", json(200, R"({"content":[]})"), std::nullopt, "anthropic returned empty content"},
      {"anthropic", json(201, R"({"content":[{"text":"x"}]})"), std::nullopt,
       R"(anthropic error 201: {"content":[{"text":"x"}]})"},
      {"anthropic", json(529, R"({"type":"error"})"), std::nullopt,
       R"(anthropic error 529: {"type":"error"})"},
      {"anthropic", json(200, "{"), std::nullopt, "decode response: ..."},
      // Gemini
      {"gemini", json(200, R"({"candidates":[{"content":{"parts":[{"text":"g1"},{"text":"g2"}]}}]})"), "g1",
       ""},
      {"gemini", json(200, R"({"candidates":[]})"), std::nullopt, "gemini returned empty content"},
      {"gemini",
       json(200, R"({"candidates":[{"content":{"parts":[]}},{"content":{"parts":[{"text":"late"}]}}]})"),
       std::nullopt, "gemini returned empty content"},
      {"gemini", json(201, "created"), std::nullopt, "gemini error 201: created"},
  };
  for (const auto& c : cases) {
    FakeLlm fake;
    fake.Push(c.kind, c.answer);
    auto provider = Make(c.kind, fake);
    auto got = provider->GenerateReply(Context::Background(), "m", "s", "u");
    std::string label = c.kind + " " + std::to_string(c.answer.status) + " " + c.answer.body;
    if (c.text) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(got.value(), *c.text) << label;
      continue;
    }
    ASSERT_FALSE(got.ok()) << label;
    // Only the start of a decode error is fixed, so "decode response: ..." requires a message
    // beginning with "decode response: ". The length is checked first because size() - 3 would
    // wrap on a shorter string and make substr throw.
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      std::string prefix = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix)
          << label << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
  }
}

// A 307 asks for the same method and body at the new address, so the call has to be sent twice:
// the first request uses up the queued redirect and the second gets the default "ok".
TEST(Providers, OpenAIFollowsRedirectsBeforeReading) {
  FakeLlm fake;
  fake.Push("openai", FakeResponse::Redirect(307, "/v1/moved/chat/completions"));
  auto provider = Make("openai", fake);
  auto got = provider->GenerateReply(Context::Background(), "m", "s", "u");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), "ok");
  EXPECT_EQ(fake.requests().size(), 2u);
}

// Errors can quote the request address, which holds the key, and a service can repeat the key in
// its answer. The message must not contain it, and cause() must be null, since a wrapped error
// could bring the unmasked address back.
TEST(Providers, GeminiNeverQuotesItsKey) {
  // Keeps the address of a server that is destroyed at the end of the block, so that connecting to
  // it is refused.
  std::string gone;
  {
    FakeLlm stopped;
    gone = stopped.GeminiBase();
  }
  FakeLlm fake;
  // Meant for the last case: the first goes to the stopped server and the second must end before
  // sending. If the second did send, it would use up this answer, and the last case would get "ok"
  // and fail.
  fake.Push("gemini", FakeResponse::Json(400, std::string(R"({"error":"bad key )") + kGeminiKey + "\"}"));

  struct Case {
    const char* name;
    std::string base;
    Context ctx;
  };
  const Case cases[] = {
      {"refused", gone, Context::Background()},
      {"deadline passed", fake.GeminiBase(), Context::Background().WithTimeout(-1s)},
      {"status error echoing the key", fake.GeminiBase(), Context::Background()},
  };
  for (const auto& c : cases) {
    auto provider = NewGeminiProvider(kGeminiKey, c.base);
    auto got = provider->GenerateReply(c.ctx, "gemini-2.5-flash", "s", "u");
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find(kGeminiKey), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(got.error().cause(), nullptr) << c.name;
  }
  auto provider = NewGeminiProvider(kGeminiKey, gone);
  auto refused = provider->GenerateReply(Context::Background(), "gemini-2.5-flash", "s", "u");
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this text, with *** in place of the key.
  EXPECT_EQ(
      refused.error().message().rfind("Post \"" + gone + "/gemini-2.5-flash:generateContent?key=***\": ", 0),
      0u)
      << refused.error().message();
  // The error kind survives although the cause is dropped, so callers can still tell a transport
  // failure from others.
  EXPECT_TRUE(refused.error().Is(platform::kErrHttpTransport));
}

// No answer costs more than the answer cap: an endless body fails the call and its connection is
// closed, and an error body is quoted only in part, cut on a character boundary.
TEST(Providers, BoundWhatTheyReadAndQuote) {
  // The two bytes C3 A9 form one character that straddles the limit: after kMaxQuotedBytes - 1
  // letters only one of them would fit. The cut therefore falls before the character and the
  // quoted part is one byte short of the limit, while the one-byte letters of endless_cut fill it
  // exactly.
  const std::string long_error = std::string(kMaxQuotedBytes - 1, 'b') + "\xC3\xA9" + std::string(5000, 'c');
  const std::string cut = std::string(kMaxQuotedBytes - 1, 'b') + "... (truncated)";
  const std::string endless_cut = std::string(kMaxQuotedBytes, 'e') + "... (truncated)";
  struct Case {
    std::string kind;
    FakeResponse answer;
    std::string error;  // empty: the answer cap's error
  };
  // An endless error body ends differently by provider: OpenAI reads on until the answer cap and
  // reports that, while Anthropic and Gemini quote the beginning and keep the status in the
  // message.
  const Case cases[] = {
      {"openai", FakeLlm::Endless(), ""},
      {"openai", FakeLlm::Endless(500), ""},
      {"openai", FakeResponse::Text(500, long_error), "openai api error: status code 500, body: " + cut},
      {"openai", FakeResponse::Json(400, R"({"error":{"message":")" + long_error + R"("}})"),
       "openai api error: status code 400, message: " + cut},
      {"anthropic", FakeLlm::Endless(), ""},
      {"anthropic", FakeLlm::Endless(500), "anthropic error 500: " + endless_cut},
      {"anthropic", FakeResponse::Text(500, long_error), "anthropic error 500: " + cut},
      {"gemini", FakeLlm::Endless(), ""},
      {"gemini", FakeLlm::Endless(503), "gemini error 503: " + endless_cut},
      {"gemini", FakeResponse::Text(500, long_error), "gemini error 500: " + cut},
  };
  for (const auto& c : cases) {
    FakeLlm fake;
    fake.Push(c.kind, c.answer);
    auto provider = Make(c.kind, fake);
    auto got = provider->GenerateReply(Context::Background(), "m", "s", "u");
    std::string label = c.kind + " " + std::to_string(c.answer.status);
    ASSERT_FALSE(got.ok()) << label;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().Is(platform::kErrHttpBodyTooLarge)) << label << ": " << got.error().message();
      // The cap is 4 MiB, 4 * 1024 * 1024 bytes; changing it means changing this text as well.
      EXPECT_NE(got.error().message().find("response body larger than 4194304 bytes"), std::string::npos)
          << label << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
    // Only endless answers have a chunk set. The server may notice the closed connection after the
    // call has returned, so its count is polled for up to 500 waits of 10 ms, about five seconds.
    if (!c.answer.endless_chunk.empty()) {
      for (int i = 0; i < 500 && fake.server().endless_bodies_closed_by_client() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(fake.server().endless_bodies_closed_by_client(), 1) << label;
    }
  }
  // A decode error quotes the token it stopped in, which may be the whole answer.
  FakeLlm fake;
  // The JSON string is left open, so decoding fails only at the end of the input, inside a token
  // of 100000 letters.
  fake.Push("anthropic", FakeResponse::Json(200, R"({"content":")" + std::string(100000, 'u')));
  auto got = Make("anthropic", fake)->GenerateReply(Context::Background(), "m", "s", "u");
  ASSERT_FALSE(got.ok());
  // The extra 100 bytes leave room for the words around the quoted part.
  EXPECT_LE(got.error().message().size(), kMaxQuotedBytes + 100) << got.error().message().substr(0, 200);
}

// A lone surrogate escape (a cut emoji) reads as U+FFFD instead of failing the answer.
TEST(Providers, ReadLoneSurrogatesAsReplacementCharacters) {
  for (std::string kind : {"openai", "anthropic", "gemini"}) {
    FakeLlm fake;
    fake.Push(kind, FakeLlm::AnswerLiteral(kind, R"("cut \ud83d, pair \ud83d\ude00, low \ude00")"));
    auto got = Make(kind, fake)->GenerateReply(Context::Background(), "m", "s", "u");
    ASSERT_TRUE(got.ok()) << kind << ": " << got.error().message();
    EXPECT_EQ(got.value(), "cut \xEF\xBF\xBD, pair \xF0\x9F\x98\x80, low \xEF\xBF\xBD") << kind;
  }
}

// A Gemini model name is a segment of the address: one that could leave it, or move the key out of
// the query, is refused before anything is sent. The other providers send it in the body.
TEST(Providers, GeminiRefusesModelNamesThatWouldShapeItsAddress) {
  FakeLlm fake;
  auto gemini = Make("gemini", fake);
  // Each name holds at least one character outside the allowed set, such as a slash, question
  // mark, hash, percent sign, space, line break or non-ASCII letter.
  for (std::string model : {"../../x?key=y", "m/../../v1", "m?key=attacker", "m#frag", "m%2F..", "m n",
                            "m\nX-Injected: 1", "gemini-\xC3\xA9"}) {
    EXPECT_FALSE(gemini->CheckModel(model).ok()) << model;
    // GenerateReply has to refuse the name by itself, since a caller may not have asked CheckModel
    // first.
    auto got = gemini->GenerateReply(Context::Background(), model, "s", "u");
    ASSERT_FALSE(got.ok()) << model;
    EXPECT_TRUE(got.error().Is(kErrInvalidModel)) << model << ": " << got.error().message();
    EXPECT_EQ(got.error().message().find(kGeminiKey), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(gemini->GenerateReply(Context::Background(), "../x", "s", "u").error().message(),
            R"(gemini: invalid model name "../x": only letters, digits, ".", "_", "-" and ":" are allowed)");
  // One fake serves the whole test, so an empty list here covers every refused name above.
  EXPECT_TRUE(fake.requests().empty());
  // These pass: a plain name, one with a colon and an underscore, and the empty name.
  for (std::string model : {"gemini-2.5-flash", "tunedModels:v1_2", ""}) {
    auto got = gemini->GenerateReply(Context::Background(), model, "s", "u");
    EXPECT_TRUE(got.ok()) << model << ": " << got.error().message();
  }
  ASSERT_EQ(fake.requests().size(), 3u);
  // Refused names left no requests, so index 1 is the second accepted name. Its colon goes out
  // unescaped, just before the one that starts :generateContent.
  EXPECT_EQ(fake.requests()[1].target, std::string("/v1beta/models/tunedModels:v1_2:generateContent?key=") + kGeminiKey);
  for (std::string kind : {"openai", "anthropic"}) {
    EXPECT_TRUE(Make(kind, fake)->CheckModel("../../x?key=y").ok()) << kind;
  }
}

// A timeout of -1s makes a context that has expired before the call begins, so the deadline has to
// be checked ahead of sending.
TEST(Providers, PassedDeadlineSendsNothing) {
  for (std::string kind : {"openai", "anthropic", "gemini"}) {
    FakeLlm fake;
    auto provider = Make(kind, fake);
    auto got = provider->GenerateReply(Context::Background().WithTimeout(-1s), "m", "s", "u");
    ASSERT_FALSE(got.ok()) << kind;
    EXPECT_TRUE(got.error().Is(platform::kErrHttpDeadline)) << kind << ": " << got.error().message();
    EXPECT_EQ(fake.requests().size(), 0u) << kind;
  }
}

// The call blocks, so it runs on its own thread while this one waits for the request to arrive and
// then asks for the stop. Stopping before the request has arrived would test a call that had not
// been sent instead of one waiting for its answer.
TEST(Providers, CallerStopAbortsAStalledCall) {
  for (std::string kind : {"openai", "anthropic", "gemini"}) {
    FakeLlm fake;
    fake.Push(kind, FakeLlm::Stall());
    auto provider = Make(kind, fake);
    std::stop_source stop;
    // Filled by the caller thread and read here only after join(), so it needs no lock.
    std::optional<platform::Result<std::string>> got;
    std::thread caller([&] {
      platform::RunInFiber([&] { got.emplace(provider->GenerateReply(Context(stop.get_token()), "m", "s", "u")); });
    });
    ASSERT_TRUE(fake.server().WaitForRequests(1)) << kind;
    stop.request_stop();
    caller.join();
    ASSERT_FALSE(got->ok()) << kind;
    EXPECT_TRUE(got->error().Is(platform::kErrHttpCanceled)) << kind << ": " << got->error().message();
  }
}

}  // namespace
}  // namespace service::llm
