// Clients that try to smuggle requests, stall or leave early, against the built server: refused
// framings never let their bytes run as a request, slow headers and bodies, clients that do not read
// and idle connections are closed after their limits, and a long request is never cut by them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_llm.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_db.hpp"
#include "support/token.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeLlm;
using testsupport::HttpClient;
using testsupport::ServerProcess;

constexpr std::string_view kSecret = "hostile-clients-secret";
constexpr std::string_view kUser = "0b7e9f52-6a3d-4c1e-8f24-9d5a3c7b1e60";

class HostileClients : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {}) {
    port_ = testsupport::FreePort();
    env.emplace("DATABASE_URL", db_.url());
    env.emplace("SERVER_PORT", std::to_string(port_));
    env.emplace("NITTER_BASE_URL", "http://127.0.0.1:1");
    env.emplace("MONITOR_INTERVAL", "1h");
    server_.emplace(ServerProcess::Options{.env = std::move(env)});
    ASSERT_TRUE(server_->WaitUntilServing(port_)) << server_->Stderr();
  }

  testing::TestDb db_;
  int port_ = 0;
  std::optional<ServerProcess> server_;
};

TEST_F(HostileClients, SmuggledRequestsNeverRun) {
  Start();
  // Each request carries a second one in what a lax reader would take for "no body" or a
  // different length; it must never run.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size());
  struct Case {
    std::string framing;
    int status;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip", 501},
      {"Transfer-Encoding: identity", 501},
      {"Transfer-Encoding: chunked, gzip", 501},
      {"Transfer-Encoding: gzip, chunked", 501},
      {"Transfer-Encoding: xchunked", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
      {length + "\r\nTransfer-Encoding: chunked", 400},
      {"Transfer-Encoding: chunked\r\n" + length, 400},
      {"Transfer-Encoding: gzip\r\n" + length, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw("POST /api/v1/users/register HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n\r\n" +
                               smuggled));
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(30s)) << "a second answer, or the connection kept open";
  }
  // The request log shows neither the refused requests nor the smuggled ones; the line of a later
  // request comes after any of theirs.
  ASSERT_TRUE(testsupport::Fetch(port_, "GET", "/health"));
  ASSERT_TRUE(server_->WaitForStdout("/health HTTP/1.1\" from "));
  EXPECT_EQ(server_->Stdout().find("/smuggled"), std::string::npos);
  EXPECT_EQ(server_->Stdout().find("/users/register"), std::string::npos);
}

TEST_F(HostileClients, TricklingHeaderIsClosedAfterTheHeaderTimeout) {
  Start({{"HEADER_TIMEOUT", "1s"}, {"IDLE_TIMEOUT", "0"}});
  // A new connection waits for its first request differently from a keep-alive one after an answer.
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "keep-alive, after an answered request" : "new connection");
    HttpClient client(port_);
    if (after_a_request) {
      auto health = client.Request("GET", "/health");
      ASSERT_TRUE(health) << client.error();
      ASSERT_EQ(health->status, 200);
      ASSERT_NE(health->Header("Connection"), "close");
      ASSERT_FALSE(client.WaitClosed(200ms)) << "the connection should stay open for the next request";
    }
    ASSERT_TRUE(client.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: "));
    // One byte every 100 ms would take 50 s to reach the end of the header: each byte arrives well
    // within the limit, the header as a whole does not.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !client.SendRaw("a") || client.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(client.ReadResponse()) << "a timed-out header gets no answer";
  }
}

TEST_F(HostileClients, TricklingBodyIsClosedAfterTheBodyTimeout) {
  Start({{"BODY_TIMEOUT", "1s"}, {"HEADER_TIMEOUT", "0"}, {"IDLE_TIMEOUT", "0"}});
  for (bool expects_continue : {false, true}) {
    SCOPED_TRACE(expects_continue ? "after 100 Continue" : "body right after the header");
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(std::string("POST /api/v1/users/register HTTP/1.1\r\nHost: x\r\n") +
                               (expects_continue ? "Expect: 100-continue\r\n" : "") +
                               "Content-Type: application/json\r\nContent-Length: 500\r\n\r\n"));
    if (expects_continue) {
      std::string interim(25, '\0');
      ASSERT_EQ(::recv(client.fd(), interim.data(), interim.size(), MSG_WAITALL), 25);
      ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // One byte every 100 ms would take 50 s to complete the body.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !client.SendRaw(" ") || client.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed);
  }
  // A body that comes with its header is not held to the limit at all.
  HttpClient client(port_);
  auto answer = client.Request("POST", "/api/v1/users/register", {{"Content-Type", "application/json"}},
                               R"({"email":"prompt@example.com"})");
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
}

// A connection to the server whose receive buffer is small, so that answers it does not read fill it
// soon.
class NonReadingClient {
 public:
  explicit NonReadingClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NonReadingClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends `bytes` as far as the socket takes them without waiting; false once the server has
  // dropped the connection (a reset, or the end of our sending).
  bool SendSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{.fd = fd_, .events = 0, .revents = 0};
    ::poll(&p, 1, 0);
    return (p.revents & (POLLERR | POLLHUP)) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(HostileClients, PipeliningClientThatNeverReadsIsClosedAfterTheWriteTimeout) {
  Start({{"WRITE_TIMEOUT", "1s"}, {"HEADER_TIMEOUT", "0"}, {"IDLE_TIMEOUT", "0"}});
  NonReadingClient client(port_);
  ASSERT_TRUE(client.connected());
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Answers pile up in both sides' buffers until the server's writes wait, then the server stops
  // reading and our sending stalls too: only the write limit ends that.
  bool dropped = false;
  for (int i = 0; i < 3000 && !dropped; ++i) {
    dropped = !client.SendSome(batch);
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped) << "the connection stayed open";
  auto health = testsupport::Fetch(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(HostileClients, IdleConnectionsAreClosedButLongRequestsAreNotCut) {
  FakeLlm llm;
  testsupport::FakeResponse slow = FakeLlm::Answer("openai", R"([{"strategy":"A","content":"worth the wait"}])");
  slow.delay = 3s;  // longer than both limits below
  llm.SetDefault("openai", slow);
  db_.Sql("INSERT INTO subscriptions (user_id, status, tier) VALUES ('" + std::string(kUser) + "', 'active', 'Pro')");
  Start({{"HEADER_TIMEOUT", "1s"},
         {"IDLE_TIMEOUT", "1s"},
         {"BODY_TIMEOUT", "1s"},
         {"WRITE_TIMEOUT", "1s"},
         {"JWT_SECRET", std::string(kSecret)},
         {"OPENAI_API_KEY", "sk-test"},
         {"OPENAI_BASE_URL", llm.OpenAIBase()}});

  HttpClient idle(port_);
  auto health = idle.Request("GET", "/health");
  ASSERT_TRUE(health) << idle.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(idle.WaitClosed(30s));

  HttpClient never_asked(port_);
  EXPECT_TRUE(never_asked.WaitClosed(30s));

  // The body comes a moment after the header, so that the body's limit runs, and must end with it.
  HttpClient busy(port_);
  std::string body = R"({"tweet_content":"Patience","identity":"indie founder"})";
  ASSERT_TRUE(busy.SendRaw("POST /api/v1/ai/generate HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                           testsupport::BearerFor(kUser, kSecret) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(busy.SendRaw(body));
  auto answer = busy.ReadResponse();
  ASSERT_TRUE(answer) << busy.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("worth the wait"), std::string::npos);
}

// Anonymous registration is limited per client address; X-Forwarded-For names the client only when
// the peer is a trusted proxy.
TEST_F(HostileClients, RegistrationIsLimitedPerClientAddress) {
  int registered = 0;
  auto register_user = [&](const std::string& forwarded) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!forwarded.empty()) headers.emplace_back("X-Forwarded-For", forwarded);
    std::string body = R"({"email":"limited)" + std::to_string(registered++) + R"(@example.com"})";
    auto answer = testsupport::Fetch(port_, "POST", "/api/v1/users/register", headers, body);
    EXPECT_TRUE(answer);
    return answer.value_or(testsupport::HttpResponse{});
  };
  auto expect_refused = [](const testsupport::HttpResponse& answer) {
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.body, "{\"code\":429, \"message\":\"Too Many Requests: Rate limit exceeded\"}\n");
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    int wait = std::atoi(answer.Header("Retry-After").c_str());
    EXPECT_TRUE(wait >= 1 && wait <= 20) << answer.Header("Retry-After");  // 3 a minute: one every 20 s
  };

  {
    SCOPED_TRACE("no trusted proxy: the header is the client's own text");
    Start({{"REGISTER_LIMIT_PER_MINUTE", "3"}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(register_user("198.51.100." + std::to_string(i)).status, 200);
    expect_refused(register_user("198.51.100.9"));
    expect_refused(register_user(""));
  }
  {
    SCOPED_TRACE("behind a trusted proxy");
    Start({{"REGISTER_LIMIT_PER_MINUTE", "3"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(register_user("198.51.100.1").status, 200);
    expect_refused(register_user("198.51.100.1"));
    expect_refused(register_user("203.0.113.5, 198.51.100.1"));  // the client's own claim stands left
    EXPECT_EQ(register_user("198.51.100.1, 198.51.100.2").status, 200);
    EXPECT_EQ(register_user("").status, 200);  // the proxy's own requests
  }
  {
    SCOPED_TRACE("no limit");
    Start({{"REGISTER_LIMIT_PER_MINUTE", "0"}});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(register_user("").status, 200);
  }
  // A refused registration stores nothing.
  EXPECT_EQ(db_.Value("SELECT count(*) FROM users"), std::to_string(3 + 5 + 5));
}

TEST_F(HostileClients, RaisesTheOpenFilesLimitToTheHardLimit) {
  // The server inherits a low soft limit from this process for the test.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::ifstream limits("/proc/" + std::to_string(server_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
}

}  // namespace
