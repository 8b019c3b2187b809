/*
 * Drives the HTTP client against a fake server living in the same process and checks both ends of
 * an exchange: the result the caller gets, and the requests, connections and closes the server
 * counted. In the fixture tests, a call becomes one fiber on an event loop that the test's own
 * thread runs until the result is there; the loop outlives the call, so connections carry over to
 * the next one. The later tests skip the fixture and put many fibers on one loop, or one loop on
 * each of several threads. The server's handler runs apart from the calling fiber, so what it
 * observes, closed connections above all, may show up after the client has returned and is polled
 * for with a bound.
 */
#include "platform/httpclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/fiber_loop.hpp"
#include "platform/fiber.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

// The other fields keep their defaults (GET, no headers, no body, no cap, no receiver), so a test
// sets only what it is about.
HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A test may build several clients, yet their calls share the one loop and the connections it
// keeps.
class HttpClientTest : public ::testing::Test {
 protected:
  // One call from a fiber on an event loop this thread runs; `meanwhile` runs on another thread
  // during the call.
  Result<HttpResponse> Call(HttpClient& client, const Context& ctx, const HttpRequest& req,
                            const std::function<void()>& meanwhile = nullptr) {
    // Empty until the fiber has stored its result. The fiber writes through references into this
    // frame, so the loop must have finished it before this method dereferences the optional and
    // returns.
    std::optional<Result<HttpResponse>> got;
    loop_.Spawn([&] { got.emplace(client.Do(ctx, req)); });
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    loop_.RunWith(meanwhile ? meanwhile : [] {});
    return std::move(*got);
  }

  testsupport::FiberLoop loop_;  // kept across calls, with its connections
};

TEST_F(HttpClientTest, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Json(201, R"({"ok":true})");
    r.headers.emplace_back("X-Trace", "abc");
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  // The double slash and the dot segment are bait: libcurl by default would shorten this path to
  // /v1//things before sending it.
  req.url = fake.url() + "/v1//a/../things?x=1";
  req.headers.Add("Authorization", "Bearer k");
  req.headers.Add("Content-Type", "application/json");
  req.body = std::string(3000, 'a');  // large enough that curl would otherwise ask for 100-continue

  auto resp = Call(client, Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // The server sent "X-Trace"; the lower-case lookup shows that header names match whatever their
  // case.
  EXPECT_EQ(resp->headers.Get("x-trace"), "abc");
  EXPECT_EQ(resp->effective_url, req.url);
  EXPECT_TRUE(resp->body_error.ok());

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1//a/../things?x=1") << "the path is sent as given";
  EXPECT_EQ(got[0].body, req.body);
  // The whole list is compared, order included, so a header curl adds by itself, such as
  // User-Agent, Accept or Expect, fails the test. The caller's two headers must stand in the order
  // they were added.
  testsupport::HeaderLines expected = {
      {"Host", "127.0.0.1:" + std::to_string(fake.port())},
      {"Accept-Encoding", "gzip"},
      {"Authorization", "Bearer k"},
      {"Content-Type", "application/json"},
      {"Content-Length", "3000"},
  };
  EXPECT_EQ(got[0].headers, expected);
}

TEST_F(HttpClientTest, ReusesItsConnection) {
  FakeHttpServer fake([](const RecordedRequest&) { return FakeResponse::Text(200, "hi"); });
  HttpClient client;
  // Each pass runs the loop anew, so the connection has to survive in the loop between runs and
  // not just between fibers of one run.
  for (int i = 0; i < 3; ++i) {
    auto resp = Call(client, Context::Background(), Get(fake.url() + "/"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  EXPECT_EQ(fake.connection_count(), 1);
}

TEST_F(HttpClientTest, InflatesGzipAndLeavesStatusCodesToTheCaller) {
  FakeHttpServer fake([](const RecordedRequest&) {
    // The 70003 bytes are more than the 65535 one stored deflate block can hold, so a body in
    // stored blocks spans at least two. The different ending shows that the tail is neither lost
    // nor repeated.
    FakeResponse r = FakeResponse::Text(404, std::string(70000, 'z') + "end");
    r.gzip = true;
    return r;
  });
  HttpClient client;
  auto resp = Call(client, Context::Background(), Get(fake.url() + "/missing"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, std::string(70000, 'z') + "end");
}

TEST_F(HttpClientTest, FollowsAtMostTheConfiguredRedirects) {
  // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
  FakeHttpServer fake([](const RecordedRequest& req) {
    // For "/r/9" the first three characters are dropped and 9 is left. Odd numbers answer 302 and
    // even ones 301, so a chain goes through both codes.
    int n = std::stoi(req.Path().substr(3));
    if (n == 0) return FakeResponse::Text(200, "final");
    return FakeResponse::Redirect(n % 2 ? 302 : 301, "/r/" + std::to_string(n - 1));
  });
  HttpClientOptions opts;
  // One below the default of 10, so the test also shows that the option is honoured: from "/r/9"
  // exactly nine redirects lead to "/r/0", while "/r/10" needs a tenth, which the default would
  // still allow.
  opts.max_redirects = 9;
  HttpClient client(opts);

  auto nine = Call(client, Context::Background(), Get(fake.url() + "/r/9"));
  ASSERT_TRUE(nine.ok()) << nine.error().message();
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "final");
  EXPECT_EQ(nine->effective_url, fake.url() + "/r/0");

  // Running out of redirects fails the call itself; the last redirect response is not handed to
  // the caller.
  auto ten = Call(client, Context::Background(), Get(fake.url() + "/r/10"));
  ASSERT_FALSE(ten.ok());
  EXPECT_TRUE(ten.error().Is(kErrHttpTooManyRedirects)) << ten.error().message();

  // With following off, the redirect is the final response, and its Location arrives as the server
  // wrote it, still relative.
  HttpClientOptions no_follow;
  no_follow.follow_redirects = false;
  HttpClient manual(no_follow);
  auto one = Call(manual, Context::Background(), Get(fake.url() + "/r/1"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->status, 302);
  EXPECT_EQ(one->headers.Get("Location"), "/r/0");
}

TEST_F(HttpClientTest, RefusesWithoutSendingWhenTheRequestOrContextIsUnusable) {
  FakeHttpServer fake;
  HttpClient client;
  std::stop_source stopped;
  // Stopped before any call is made, so the client meets a context that is already done.
  stopped.request_stop();
  struct Case {
    const char* name;
    std::string url;
    Context ctx;
    std::string_view tag;
  };
  // The last two cases aim at the live fake server with a good URL, so only the context can keep
  // their requests from reaching it. A time-out of minus one second gives a deadline already in
  // the past.
  Case cases[] = {
      {"no scheme", "127.0.0.1:1/x", Context::Background(), kErrHttpInvalidRequest},
      {"other scheme", "ftp://127.0.0.1/x", Context::Background(), kErrHttpInvalidRequest},
      {"deadline passed", fake.url() + "/x", Context::Background().WithTimeout(-1s), kErrHttpDeadline},
      {"stopped", fake.url() + "/x", Context(stopped.get_token()), kErrHttpCanceled},
  };
  for (const auto& c : cases) {
    auto resp = Call(client, c.ctx, Get(c.url));
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error().Is(c.tag)) << c.name << ": " << resp.error().message();
  }
  EXPECT_EQ(fake.request_count(), 0u);
  // The loop above checks only tags; this pins the full text, with the method and the quoted URL
  // ahead of the reason.
  auto passed = Call(client, Context::Background().WithTimeout(-1s), Get(fake.url() + "/x"));
  EXPECT_EQ(passed.error().message(), "Get \"" + fake.url() + "/x\": context deadline exceeded");
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  std::string url;
  {
    // The server lives only within this block. Once it is gone, its port on the loopback address
    // has no listener, and connecting there is refused.
    FakeHttpServer gone;
    url = gone.url() + "/";
  }
  HttpClient client;
  auto resp = Call(client, Context::Background(), Get(url));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kErrHttpTransport)) << resp.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason after the prefix is left open.
  EXPECT_EQ(resp.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << resp.error().message();
}

TEST_F(HttpClientTest, StopTokenAbortsAStalledExchange) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r;
    // No response headers arrive, so the abort must come back as a failed call and not as a body
    // error.
    r.stall = true;
    return r;
  });
  HttpClient client;
  std::stop_source stop;
  auto got = Call(client, Context(stop.get_token()), Get(fake.url() + "/slow"), [&] {
    // Runs on the other thread. Waiting for the request to arrive makes the stop hit an exchange
    // under way; a stop before the call would be refused without sending, which another test
    // covers. The context has no deadline, so the stop is what ends the call.
    ASSERT_TRUE(fake.WaitForRequests(1));
    stop.request_stop();
  });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrHttpCanceled)) << got.error().message();

  // The aborted exchange's handle is reusable.
  fake.SetHandler([](const RecordedRequest&) { return FakeResponse::Text(200, "back"); });
  auto again = Call(client, Context::Background(), Get(fake.url() + "/"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "back");
}

TEST_F(HttpClientTest, DeadlineAndTimeoutBoundTheExchange) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r;
    r.stall = true;
    return r;
  });
  // The same stall is cut off twice, first by the context's deadline and then by the client's own
  // time-out. The tags differ, so a caller can tell which bound was hit.
  HttpClient client;
  auto by_deadline = Call(client, Context::Background().WithTimeout(100ms), Get(fake.url() + "/"));
  ASSERT_FALSE(by_deadline.ok());
  EXPECT_TRUE(by_deadline.error().Is(kErrHttpDeadline)) << by_deadline.error().message();

  HttpClientOptions opts;
  opts.timeout = 100ms;
  HttpClient bounded(opts);
  auto by_timeout = Call(bounded, Context::Background(), Get(fake.url() + "/"));
  ASSERT_FALSE(by_timeout.ok());
  EXPECT_TRUE(by_timeout.error().Is(kErrHttpTimeout)) << by_timeout.error().message();
}

TEST_F(HttpClientTest, KeepsTheBytesThatArrivedBeforeABrokenBody) {
  struct Case {
    const char* name;
    bool stall_after_cut;
    std::string_view tag;
  };
  const Case cases[] = {
      {"connection dropped", false, kErrHttpTransport},
      {"timeout mid-body", true, kErrHttpTimeout},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake([&](const RecordedRequest&) {
      FakeResponse r = FakeResponse::Text(200, std::string(5000, 'p'));
      // The body is 5000 bytes long but breaks off after 1234. The server then either drops the
      // connection or goes silent, and in the second case the client's 300 ms end the exchange.
      r.cut_body_at = 1234;
      r.stall_after_cut = c.stall_after_cut;
      return r;
    });
    HttpClientOptions opts;
    opts.timeout = 300ms;
    // Without gzip the bytes on the wire are those of the body, so the kept part can be compared
    // with the cut exactly.
    opts.accept_gzip = false;
    HttpClient client(opts);
    auto resp = Call(client, Context::Background(), Get(fake.url() + "/page"));
    // The headers had arrived, so the call succeeds with status 200, and the break is found only
    // in body_error.
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.name;
    EXPECT_EQ(resp->body, std::string(1234, 'p')) << c.name;
    ASSERT_FALSE(resp->body_error.ok()) << c.name;
    EXPECT_TRUE(resp->body_error.error().Is(c.tag)) << c.name << ": " << resp->body_error.error().message();
  }
}

// A body past the request's cap breaks the exchange at once: the connection is closed, even when
// the body never ends. Up to the cap a body reads whole; the cap counts inflated bytes (stored gzip
// blocks are larger than what they hold).
TEST_F(HttpClientTest, StopsReadingABodyPastItsCap) {
  // 65536 bytes, the number the expected error text below spells out.
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    const char* name;
    FakeResponse response;
    bool too_large;
    // Compared only in the rows that are not too large; the others leave it at 0.
    std::size_t kept;  // body bytes the response holds
  };
  FakeResponse endless;
  endless.endless_chunk = std::string(1000, 'e');
  // Copied after the endless chunk is set, so the two differ only in status: the cap must bind
  // error bodies as well.
  FakeResponse endless_error = endless;
  endless_error.status = 500;
  // Two stored blocks cost at least 10 bytes and the gzip header and trailer 18 more, so at least
  // 65564 bytes travel for these 65536. Counting the bytes on the wire would wrongly refuse this
  // body.
  FakeResponse gzipped = FakeResponse::Text(200, std::string(kCap, 'z'));
  gzipped.gzip = true;
  const Case cases[] = {
      {"exactly the cap", FakeResponse::Text(200, std::string(kCap, 'x')), false, kCap},
      {"one byte over", FakeResponse::Text(200, std::string(kCap + 1, 'x')), true, 0},
      {"gzip of exactly the cap", gzipped, false, kCap},
      {"endless", endless, true, 0},
      {"endless error", endless_error, true, 0},
  };
  for (const auto& c : cases) {
    FakeHttpServer fake([&](const RecordedRequest&) { return c.response; });
    HttpClient client;
    HttpRequest req = Get(fake.url() + "/big");
    req.max_body_bytes = kCap;
    auto resp = Call(client, Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.response.status) << c.name;
    EXPECT_LE(resp->body.size(), kCap) << c.name;
    // The size alone would not show the memory held: a buffer that doubles from 40000 bytes would
    // reserve 80000, past the cap, while its contents still fit.
    EXPECT_LE(resp->body.capacity(), kCap) << c.name;
    if (!c.too_large) {
      EXPECT_TRUE(resp->body_error.ok()) << c.name;
      EXPECT_EQ(resp->body.size(), c.kept) << c.name;
      continue;
    }
    ASSERT_FALSE(resp->body_error.ok()) << c.name;
    EXPECT_TRUE(resp->body_error.error().Is(kErrHttpBodyTooLarge)) << c.name;
    EXPECT_EQ(resp->body_error.error().message(),
              "Get \"" + req.url + "\": response body larger than 65536 bytes") << c.name;
    if (!c.response.endless_chunk.empty()) {
      EXPECT_EQ(resp->body.find_first_not_of('e'), std::string::npos) << c.name;
      // The server notices the close on its own time, so this polls for up to 500 times 10 ms,
      // about five seconds, and stops as soon as the close is counted.
      for (int i = 0; i < 500 && fake.endless_bodies_closed_by_client() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(fake.endless_bodies_closed_by_client(), 1) << c.name;
    }
  }
}

// Waits (bounded) until the fake has seen `n` chunked bodies closed by the client.
bool StreamsClosed(const FakeHttpServer& fake, int n) {
  // The wait ends at `n` or more, but the result demands exactly `n`, so a surplus close fails
  // too.
  for (int i = 0; i < 500 && fake.streams_closed_by_client() < n; ++i) std::this_thread::sleep_for(10ms);
  return fake.streams_closed_by_client() == n;
}

// With `hold` the body stays unfinished after its last chunk, so the exchange ends only when the
// client ends it.
FakeResponse Chunked(int status, std::vector<std::string> chunks, bool hold = false) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  r.hold_after_chunks = hold;
  return r;
}

// A streamed body reaches the receiver in order while it arrives, also when the receiver itself
// waits between pieces; nothing of it is kept in the response.
TEST_F(HttpClientTest, StreamsASuccessfulBodyInOrder) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back("piece " + std::to_string(i) + ";");
  FakeHttpServer fake([&](const RecordedRequest&) {
    FakeResponse r = Chunked(200, pieces);
    // Pieces come every 2 ms, while the waiting receiver takes 5 ms over each call, so data can
    // pile up behind it and must still arrive complete and in order.
    r.chunk_interval = 2ms;
    return r;
  });
  std::string joined;
  for (const auto& p : pieces) joined += p;
  for (bool receiver_waits : {false, true}) {
    HttpClient client;
    std::string got;
    HttpRequest req = Get(fake.url() + "/stream");
    req.on_body_chunk = [&](std::string_view chunk) {
      got.append(chunk);
      // Suspends only the calling fiber, from inside the receiver, so the loop can go on carrying
      // the transfer meanwhile.
      if (receiver_waits) Fiber::Sleep(Fiber::NewAlarm(), Fiber::Clock::now() + 5ms, {});
      return true;
    };
    auto resp = Call(client, Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->body_error.ok()) << resp->body_error.error().message();
    EXPECT_EQ(resp->body, "");
    // Only the joined text is compared, since pieces may be merged or split on their way.
    EXPECT_EQ(got, joined) << "receiver waits: " << receiver_waits;
  }
}

// The receiver sees the start of a body that never ends; refusing it, or a stop, or the cap over
// the whole length, closes the connection. An error status's body is kept for its error text.
TEST_F(HttpClientTest, EndsAStreamedBodyOnRefusalStopAndCap) {
  struct Case {
    const char* name;
    FakeResponse response;
    // What the receiver does when a piece arrives: return false, request the stop, or simply
    // accept.
    enum { kRefuse, kStop, kNone } act;
    std::string_view tag;  // of body_error; empty: none
  };
  // 100000 bytes in all, past the cap of 65536, though a single piece is far below it.
  std::vector<std::string> big(100, std::string(1000, 'b'));
  const Case cases[] = {
      {"refused", Chunked(200, {"first"}, true), Case::kRefuse, kErrHttpBodyRefused},
      {"stopped", Chunked(200, {"first"}, true), Case::kStop, kErrHttpCanceled},
      {"past the cap", Chunked(200, big, true), Case::kNone, kErrHttpBodyTooLarge},
  };
  // One server serves all the cases and its count of closes runs on, so the expected total grows
  // by one with each case.
  int closed = 0;
  FakeHttpServer fake;
  for (const auto& c : cases) {
    fake.SetHandler([&](const RecordedRequest&) { return c.response; });
    HttpClient client;
    std::stop_source stop;
    std::string got;
    HttpRequest req = Get(fake.url() + "/stream");
    req.max_body_bytes = 64 * 1024;
    req.on_body_chunk = [&](std::string_view chunk) {
      // The piece is recorded before the receiver acts on it, so "first" in `got` shows that it
      // was delivered once and that nothing followed.
      got.append(chunk);
      if (c.act == Case::kStop) stop.request_stop();
      // The stopping receiver still returns true, so its exchange is ended by the stop and not by
      // a refusal.
      return c.act != Case::kRefuse;
    };
    auto resp = Call(client, Context(stop.get_token()), req);
    // A stop may surface as a failed call or as a body error; both are accepted as long as the tag
    // says canceled.
    if (c.act == Case::kStop && !resp.ok()) {
      EXPECT_TRUE(resp.error().Is(c.tag)) << c.name << ": " << resp.error().message();
    } else {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
      ASSERT_FALSE(resp->body_error.ok()) << c.name;
      EXPECT_TRUE(resp->body_error.error().Is(c.tag)) << c.name << ": " << resp->body_error.error().message();
    }
    // The cap bounds the sum of the pieces handed over, also when the exchange breaks on it.
    EXPECT_LE(got.size(), req.max_body_bytes) << c.name;
    if (c.act != Case::kNone) {
      EXPECT_EQ(got, "first") << c.name;
    }
    EXPECT_TRUE(StreamsClosed(fake, ++closed)) << c.name;
  }

  fake.SetHandler([&](const RecordedRequest&) { return Chunked(503, {"busy ", "now"}); });
  HttpClient client;
  bool called = false;
  HttpRequest req = Get(fake.url() + "/stream");
  // Notes the call and accepts the piece. For a 503 it must never run: both chunks end up joined
  // in the response's body.
  req.on_body_chunk = [&](std::string_view) { return called = true; };
  auto resp = Call(client, Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "busy now");
  EXPECT_FALSE(called);
}

TEST(HttpClient, ServesConcurrentCallers) {
  FakeHttpServer fake([](const RecordedRequest& req) { return FakeResponse::Text(200, req.Path()); });
  HttpClient client;
  // Atomic because fibers on eight threads count into it; it is read only after they are joined.
  std::atomic<int> good{0};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's calls run in a fiber on a loop of its own, as on the server's socket threads.
    threads.emplace_back([&, t] {
      platform::RunInFiber([&] {
        for (int i = 0; i < 20; ++i) {
          // The path is unique to the thread and the pass, and the server echoes it, so an answer
          // delivered to the wrong caller does not count.
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client.Do(Context::Background(), Get(fake.url() + path));
          if (resp.ok() && resp->body == path) ++good;
        }
      });
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with 20 calls each.
  EXPECT_EQ(good.load(), 160);
  // A thread makes its calls one after another and its loop keeps the connection, so one
  // connection per thread is enough for all 160 requests.
  EXPECT_LE(fake.connection_count(), kThreads);
}

// Fibers of one event loop call at once: each is suspended while its transfer runs, so every call
// is under way before any is answered, and the loop keeps the connections for the next round.
TEST(HttpClientInFibers, CallsRunTogetherOnOneThreadAndReuseConnections) {
  // More callers than one libcurl multi handle of the loop takes, so that the second round finds
  // its connections in each of them.
  constexpr int kCallers = 300;
  // The number of requests the server must have seen before it answers. Its count runs on across
  // rounds, so this goes from 300 to 600.
  std::atomic<std::size_t> round_end{kCallers};
  // The handler needs the server it is passed to, which is still being constructed at that point.
  // The pointer is set before the first request can be sent.
  FakeHttpServer* server = nullptr;
  FakeHttpServer fake([&](const RecordedRequest& req) {
    // Holds back each answer until the whole round has arrived. Were the calls made one at a time,
    // the wait would fail, and "alone" would not match the path the caller expects.
    bool together = server->WaitForRequests(round_end.load());
    return FakeResponse::Text(200, together ? req.Path() : "alone");
  });
  server = &fake;
  HttpClient client;
  testsupport::FiberLoop loop;
  for (int round = 0; round < 2; ++round) {
    // Raised before the round's fibers are spawned, so no handler of this round sees the old
    // number.
    round_end = static_cast<std::size_t>(kCallers) * static_cast<std::size_t>(round + 1);
    // A plain int is enough here, as the fibers that count into it all run on this one thread.
    int good = 0;
    for (int i = 0; i < kCallers; ++i) {
      loop.Spawn([&, i] {
        std::string path = "/" + std::to_string(i);
        auto resp = client.Do(Context::Background(), Get(fake.url() + path));
        if (resp.ok() && resp->body == path) ++good;
      });
    }
    loop.Run();
    EXPECT_EQ(good, kCallers) << "round " << round;
  }
  // 600 requests over 300 connections: the second round opened none of its own.
  EXPECT_EQ(fake.connection_count(), kCallers);
}

// On Linux this directory has one entry per open descriptor. The iterator's own descriptor is
// counted too, but equally in each call, so comparing two results stays exact.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// The loop watches each socket of libcurl's through a descriptor of its own, kept while the
// connection waits in the cache: a connection that closes must take that descriptor with it, or the
// peer would never see the close.
TEST(HttpClientInFibers, ClosedConnectionsLeaveNoDescriptorBehind) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Text(200, "bye");
    // The server closes after its answer, so no connection can be reused and each call goes
    // through the whole life of a socket.
    r.close = true;
    return r;
  });
  HttpClient client;
  testsupport::FiberLoop loop;
  auto call_round = [&] {
    int good = 0;
    for (int i = 0; i < 20; ++i) {
      loop.Spawn([&] {
        auto resp = client.Do(Context::Background(), Get(fake.url() + "/"));
        if (resp.ok() && resp->body == "bye") ++good;
      });
    }
    loop.Run();
    return good;
  };
  ASSERT_EQ(call_round(), 20);  // the loop's own descriptors (its multi handles, timers) now exist
  const std::size_t before = OpenDescriptors();
  ASSERT_EQ(call_round(), 20);
  // The fake server, in this process too, may close its ends a moment after the answers.
  for (int i = 0; i < 500 && OpenDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
  // The second round opened 20 more connections, and none of them may leave a descriptor, neither
  // the socket nor the loop's own.
  EXPECT_EQ(OpenDescriptors(), before);
  // Two rounds of 20 calls with a connection each. A lower count would mean connections were
  // reused, and the check above would have tested less than it claims.
  EXPECT_EQ(fake.connection_count(), 40);
}

// A stopped or late transfer ends alone: the other fibers' transfers carry on.
TEST(HttpClientInFibers, StopAndDeadlineEndOnlyTheirTransfer) {
  FakeHttpServer fake([](const RecordedRequest& req) {
    if (req.Path() == "/ok") return FakeResponse::Text(200, "ok");
    FakeResponse r;
    r.stall = true;
    return r;
  });
  HttpClient client;
  testsupport::FiberLoop loop;
  std::stop_source stop;
  // Each stays empty until its fiber has finished, so the check after the run also shows that no
  // call was left hanging before the results are dereferenced.
  std::optional<Result<HttpResponse>> stopped, late, fine;
  loop.Spawn([&] { stopped.emplace(client.Do(Context(stop.get_token()), Get(fake.url() + "/stall"))); });
  loop.Spawn([&] { late.emplace(client.Do(Context::Background().WithTimeout(200ms), Get(fake.url() + "/stall"))); });
  // The stop comes only after this fiber has its own answer, so "/ok" is served while the stopped
  // call is still stalled on the same loop.
  loop.Spawn([&] {
    fine.emplace(client.Do(Context::Background(), Get(fake.url() + "/ok")));
    stop.request_stop();  // from this loop's own thread, while the other two wait
  });
  loop.Run();
  ASSERT_TRUE(stopped && late && fine);
  ASSERT_TRUE(fine->ok()) << fine->error().message();
  EXPECT_EQ((*fine)->body, "ok");
  ASSERT_FALSE(stopped->ok());
  EXPECT_TRUE(stopped->error().Is(kErrHttpCanceled)) << stopped->error().message();
  ASSERT_FALSE(late->ok());
  // The late call must report its own deadline, in full text, and not the stop that ended its
  // neighbour.
  EXPECT_EQ(late->error().message(), "Get \"" + fake.url() + "/stall\": context deadline exceeded");
}

}  // namespace
}  // namespace platform
