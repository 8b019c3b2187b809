#include "platform/httpclient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Json(201, R"({"ok":true})");
    r.headers.emplace_back("X-Trace", "abc");
    return r;
  });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = fake.url() + "/v1//a/../things?x=1";
  req.headers.Add("Authorization", "Bearer k");
  req.headers.Add("Content-Type", "application/json");
  req.body = std::string(3000, 'a');  // large enough that curl would otherwise ask for 100-continue

  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("x-trace"), "abc");
  EXPECT_EQ(resp->effective_url, req.url);
  EXPECT_TRUE(resp->body_error.ok());

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1//a/../things?x=1") << "the path is sent as given";
  EXPECT_EQ(got[0].body, req.body);
  testsupport::HeaderLines expected = {
      {"Host", "127.0.0.1:" + std::to_string(fake.port())},
      {"Accept-Encoding", "gzip"},
      {"Authorization", "Bearer k"},
      {"Content-Type", "application/json"},
      {"Content-Length", "3000"},
  };
  EXPECT_EQ(got[0].headers, expected);
}

TEST(HttpClient, ReusesItsConnection) {
  FakeHttpServer fake([](const RecordedRequest&) { return FakeResponse::Text(200, "hi"); });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context::Background(), Get(fake.url() + "/"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  EXPECT_EQ(fake.connection_count(), 1);
}

TEST(HttpClient, InflatesGzipAndLeavesStatusCodesToTheCaller) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Text(404, std::string(70000, 'z') + "end");
    r.gzip = true;
    return r;
  });
  HttpClient client;
  auto resp = client.Do(Context::Background(), Get(fake.url() + "/missing"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, std::string(70000, 'z') + "end");
}

TEST(HttpClient, FollowsAtMostTheConfiguredRedirects) {
  // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
  FakeHttpServer fake([](const RecordedRequest& req) {
    int n = std::stoi(req.Path().substr(3));
    if (n == 0) return FakeResponse::Text(200, "final");
    return FakeResponse::Redirect(n % 2 ? 302 : 301, "/r/" + std::to_string(n - 1));
  });
  HttpClientOptions opts;
  opts.max_redirects = 9;
  HttpClient client(opts);

  auto nine = client.Do(Context::Background(), Get(fake.url() + "/r/9"));
  ASSERT_TRUE(nine.ok()) << nine.error().message();
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(nine->body, "final");
  EXPECT_EQ(nine->effective_url, fake.url() + "/r/0");

  auto ten = client.Do(Context::Background(), Get(fake.url() + "/r/10"));
  ASSERT_FALSE(ten.ok());
  EXPECT_TRUE(ten.error().Is(kErrHttpTooManyRedirects)) << ten.error().message();

  HttpClientOptions no_follow;
  no_follow.follow_redirects = false;
  HttpClient manual(no_follow);
  auto one = manual.Do(Context::Background(), Get(fake.url() + "/r/1"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->status, 302);
  EXPECT_EQ(one->headers.Get("Location"), "/r/0");
}

TEST(HttpClient, RefusesWithoutSendingWhenTheRequestOrContextIsUnusable) {
  FakeHttpServer fake;
  HttpClient client;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    std::string url;
    Context ctx;
    std::string_view tag;
  };
  Case cases[] = {
      {"no scheme", "127.0.0.1:1/x", Context::Background(), kErrHttpInvalidRequest},
      {"other scheme", "ftp://127.0.0.1/x", Context::Background(), kErrHttpInvalidRequest},
      {"deadline passed", fake.url() + "/x", Context::Background().WithTimeout(-1s), kErrHttpDeadline},
      {"stopped", fake.url() + "/x", Context(stopped.get_token()), kErrHttpCanceled},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(c.ctx, Get(c.url));
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(resp.error().Is(c.tag)) << c.name << ": " << resp.error().message();
  }
  EXPECT_EQ(fake.request_count(), 0u);
  auto passed = client.Do(Context::Background().WithTimeout(-1s), Get(fake.url() + "/x"));
  EXPECT_EQ(passed.error().message(), "Get \"" + fake.url() + "/x\": context deadline exceeded");
}

TEST(HttpClient, ConnectionRefusedIsATransportError) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url() + "/";
  }
  HttpClient client;
  auto resp = client.Do(Context::Background(), Get(url));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kErrHttpTransport)) << resp.error().message();
  EXPECT_EQ(resp.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << resp.error().message();
}

TEST(HttpClient, StopTokenAbortsAStalledExchange) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r;
    r.stall = true;
    return r;
  });
  HttpClient client;
  std::stop_source stop;
  std::optional<Result<HttpResponse>> got;
  std::thread caller([&] { got.emplace(client.Do(Context(stop.get_token()), Get(fake.url() + "/slow"))); });
  ASSERT_TRUE(fake.WaitForRequests(1));
  stop.request_stop();
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(kErrHttpCanceled)) << got->error().message();

  // The aborted exchange's handle is reusable.
  fake.SetHandler([](const RecordedRequest&) { return FakeResponse::Text(200, "back"); });
  auto again = client.Do(Context::Background(), Get(fake.url() + "/"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "back");
}

TEST(HttpClient, DeadlineAndTimeoutBoundTheExchange) {
  FakeHttpServer fake([](const RecordedRequest&) {
    FakeResponse r;
    r.stall = true;
    return r;
  });
  HttpClient client;
  auto by_deadline = client.Do(Context::Background().WithTimeout(100ms), Get(fake.url() + "/"));
  ASSERT_FALSE(by_deadline.ok());
  EXPECT_TRUE(by_deadline.error().Is(kErrHttpDeadline)) << by_deadline.error().message();

  HttpClientOptions opts;
  opts.timeout = 100ms;
  HttpClient bounded(opts);
  auto by_timeout = bounded.Do(Context::Background(), Get(fake.url() + "/"));
  ASSERT_FALSE(by_timeout.ok());
  EXPECT_TRUE(by_timeout.error().Is(kErrHttpTimeout)) << by_timeout.error().message();
}

TEST(HttpClient, KeepsTheBytesThatArrivedBeforeABrokenBody) {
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
      r.cut_body_at = 1234;
      r.stall_after_cut = c.stall_after_cut;
      return r;
    });
    HttpClientOptions opts;
    opts.timeout = 300ms;
    opts.accept_gzip = false;
    HttpClient client(opts);
    auto resp = client.Do(Context::Background(), Get(fake.url() + "/page"));
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.name;
    EXPECT_EQ(resp->body, std::string(1234, 'p')) << c.name;
    ASSERT_FALSE(resp->body_error.ok()) << c.name;
    EXPECT_TRUE(resp->body_error.error().Is(c.tag)) << c.name << ": " << resp->body_error.error().message();
  }
}

TEST(HttpClient, ServesConcurrentCallers) {
  FakeHttpServer fake([](const RecordedRequest& req) { return FakeResponse::Text(200, req.Path()); });
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.Do(Context::Background(), Get(fake.url() + path));
        if (resp.ok() && resp->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_LE(fake.connection_count(), 8);
}

}  // namespace
}  // namespace platform
