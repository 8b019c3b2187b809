/*
 * Runs a real server on a loopback port and talks to it over sockets, so that answers and closing
 * are checked as a client sees them. The fixture registers the routes, runs ListenAndServe on its
 * own thread and takes the port from on_listening. Gate holds the /slow handler in place, which
 * lets a test act while a request is known to be running: wait for it to start, then pipeline,
 * disconnect, shut down or open the gate. Two helpers ask the kernel about the server's socket,
 * which the test can reach because both ends live in one process.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/recovery.hpp"
#include "support/http_client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpResponse;

// A handler that waits, suspending its fiber, until the test opens the gate or the request's context
// stops.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int saw_stop = 0;
  std::vector<Fiber::Alarm> waiting;  // one per handler waiting at the gate

  // The handler counts itself and leaves a copy of its alarm in one locked step, so after
  // WaitStarted(1) an Open is sure to reach it. mu is released before the sleep; otherwise Open
  // could not take it to ring.
  void Pass(const Context& ctx) {
    Fiber::Alarm opened = Fiber::NewAlarm();
    {
      std::lock_guard lock(mu);
      ++started;
      // The gate may be open already: the alarm is then rung before the sleep, which ends at once.
      if (open) opened.Ring();
      waiting.push_back(opened);
      cv.notify_all();
    }
    bool stopped = Fiber::Sleep(opened, std::nullopt, ctx.stop_token()) == Fiber::Wake::kStopped;
    std::lock_guard lock(mu);
    if (stopped) ++saw_stop;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  // False when the stops have not come within a long while (a watch that missed the client).
  bool WaitStopped(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return saw_stop >= n; });
  }
  // open stays true, so later handlers pass straight through. Alarms are never taken off the list,
  // so those of handlers that have already left are rung too.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    for (const auto& alarm : waiting) alarm.Ring();
    cv.notify_all();
  }
};

// The server's end of `client`'s connection, among this process's descriptors: the socket whose
// peer is the client's own address; -1 when there is none.
int ServerEndOf(const HttpClient& client) {
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &self_len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (fd == client.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (peer_len == self_len && peer.sin_family == self.sin_family && peer.sin_port == self.sin_port &&
        peer.sin_addr.s_addr == self.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Waits until the server has read everything `client` sent: the server's end acknowledged every
// byte and holds none unread. False when that has not happened within a long while.
bool WaitServerHasRead(const HttpClient& client) {
  // Looked up once, before the loop, so the server must have accepted the connection already;
  // waiting for a handler to start makes sure of that.
  int server_end = ServerEndOf(client);
  if (server_end < 0) return false;
  for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    int unacknowledged = 0;
    int unread = 0;
    // The order matters: once nothing is unacknowledged, all bytes have reached the server's
    // socket, so an empty receive queue means that they were read. Asked the other way round,
    // bytes could arrive between the two calls and go unnoticed.
    if (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) != 0 || ::ioctl(server_end, SIOCINQ, &unread) != 0) {
      return false;
    }
    if (unacknowledged == 0 && unread == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(Recoverer());
    router_.Use(Cors("*"));
    router_.root().Get("/hello", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/plain");
      w.Write("hello");
    }, Dispatch::kInline);
    // Sets one header in lower case and another twice, so that a test can see names made canonical
    // and repeated lines kept. The client's port varies, so only the address is compared, as a
    // prefix.
    router_.root().Post("/echo", [](ResponseWriter& w, Request& r) {
      w.header().Set("content-type", "application/octet-stream");
      w.header().Add("X-Seen", r.method);
      w.header().Add("X-Seen", r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "local" : r.remote_addr);
      w.Write(r.body);
    });
    router_.root().Get("/slow", [this](ResponseWriter& w, Request& r) {
      gate_.Pass(r.ctx);
      w.Write("done");
    });
    router_.root().Get(
        "/fiber",
        [](ResponseWriter& w, Request& r) {
          // Suspends once, as a database wait would, then answers from the same fiber.
          Fiber* before = Fiber::Current();
          Fiber::Alarm alarm = Fiber::NewAlarm();
          alarm.Ring();
          bool woken = Fiber::Sleep(alarm, std::nullopt, r.ctx.stop_token()) == Fiber::Wake::kReady;
          w.Write(before != nullptr && Fiber::Current() == before && woken ? "in fiber" : "not in fiber");
        },
        Dispatch::kFiber);
    router_.root().Get("/panic", [](ResponseWriter&, Request&) { throw std::logic_error("handler fault"); });
    router_.root().Get("/silent", [](ResponseWriter&, Request&) {});
    // Pieces written as they are made; `big` ones until the client stops taking them (bounded).
    router_.root().Get("/stream", [this](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/event-stream");
      if (!w.StartStream()) return;
      // Without `big`, three short pieces. With it, up to 4096 pieces of 256 KiB, 1 GiB in all:
      // far more than socket buffers take, so a client that does not read holds the answer up.
      bool big = !r.Query("big").empty();
      std::string piece(big ? 256 * 1024 : 0, 'x');
      for (int i = 0; i < (big ? 4096 : 3) && !w.stream_broken(); ++i) {
        w.Write(big ? piece : "piece " + std::to_string(i) + ";");
      }
      if (w.stream_broken()) ++streams_broken_;
    });
    Start();
  }

  // Close makes ListenAndServe return, so the join can finish; the server is destroyed only after
  // that, as serve_ still runs inside it.
  void TearDown() override {
    if (server_) {
      Status s = server_->Close();
      (void)s;
    }
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // Host, port and thread count are replaced whatever the caller passes; the other options are
  // kept. Port "0" gives a free port, and two threads put successive connections on different
  // contexts.
  void Start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = "0";
    options.io_threads = 2;
    std::promise<int> listening;
    options.on_listening = [&listening](int port) { listening.set_value(port); };
    server_ = std::make_unique<Server>(std::move(options), router_);
    serve_ = std::thread([this] { serve_result_.set_value(server_->ListenAndServe().message()); });
    // Blocks until the socket listens, so that clients can connect as soon as Start returns.
    // `listening` is a local held by reference, which works because this wait lasts until the
    // callback has set it.
    port_ = listening.get_future().get();
    ASSERT_EQ(server_->port(), port_);
  }

  Router router_;
  Gate gate_;
  std::atomic<int> streams_broken_{0};
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::promise<std::string> serve_result_;
  int port_ = 0;
};

TEST_F(ServerTest, KeepAliveAndResponseHeaders) {
  HttpClient client(port_);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Request("GET", "/hello");
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("Content-Length"), "5");
    EXPECT_EQ(r->Header("Date").size(), 29u);  // Mon, 02 Jan 2006 15:04:05 GMT
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
  // A pool route on the same connection; names canonical and sorted, repeated lines kept in order.
  auto r = client.Request("POST", "/echo", {}, "payload");
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->body, "payload");
  std::vector<std::string> names;
  for (const auto& [k, v] : r->headers) names.push_back(k);
  // The handler's headers are sorted among themselves; Date and Content-Length are added after
  // them, so the list as a whole is not in order.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Vary", "X-Seen", "X-Seen", "Date", "Content-Length"}));
  EXPECT_EQ(r->HeaderValues("X-Seen"), (std::vector<std::string>{"POST", "local"}));
}

// All three requests go out in one write, so the server has to find where each ends: by
// Content-Length, by the blank line and by the zero chunk. The inline route in the middle must not
// overtake the echo before it.
TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"));
  for (std::string want : {"one", "hello", "two"}) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerTest, RequestsTheRouterNeverSees) {
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
  };
  const std::string big_header = "X-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n";
  // The limits are the defaults of 1 << 20 = 1048576 bytes. The declared length 1048577 is one
  // over, and so is the chunk size, 100001 in hex; only 1000 bytes of that chunk are sent, so the
  // 413 has to come from the size line.
  const std::vector<Case> cases = {
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(1000, 'z'), 413,
       "413 Request Entity Too Large"},
      {"garbage", "garbage\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line", "GET /hello HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400, "400 Bad Request"},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"relative target", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"headers over the limit", "GET /hello HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"HTTP/2 request line", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw(c.raw));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(10s));
  }
  // The server is fine afterwards.
  auto r = testsupport::Fetch(port_, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The body is held back until the interim answer arrives. That answer is read with plain recv up
// to its blank line, and the exact comparison shows that nothing came along with it.
TEST_F(ServerTest, ExpectContinueThenBody) {
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    char buf[256];
    ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    interim.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.SendRaw("body"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->body, "body");
}

// One connection carries every request up to the one with Connection: close, so each check also
// shows that the answer before it left the connection usable.
TEST_F(ServerTest, HandlerResults) {
  HttpClient client(port_);
  // A panic: 500 with no body, CORS headers kept, the connection still usable.
  auto r = client.Request("GET", "/panic", {{"Origin", "http://a.test"}});
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  r = client.Request("GET", "/hello");
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->status, 200);

  // Nothing written: 200 with an empty body.
  r = client.Request("GET", "/silent");
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");

  // HEAD gets the router's 405 without a body; BREW a 405 without Allow.
  r = client.Request("HEAD", "/hello");
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->HeaderValues("Allow"), std::vector<std::string>{"GET"});
  r = client.Request("BREW", "/hello");
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->status, 405);
  EXPECT_FALSE(r->HasHeader("Allow"));
  EXPECT_FALSE(r->HasHeader("Content-Type"));

  // Connection: close is honoured.
  r = client.Request("GET", "/hello", {{"Connection", "close"}});
  ASSERT_TRUE(r) << client.error();
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(10s));

  // HTTP/1.0 closes unless asked to keep the connection.
  HttpClient old(port_);
  // Sent without Host, which gets a 400 on HTTP/1.1 but is allowed on HTTP/1.0.
  ASSERT_TRUE(old.SendRaw("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = old.ReadResponse();
  ASSERT_TRUE(r) << old.error();
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  ASSERT_TRUE(old.SendRaw("GET /hello HTTP/1.0\r\n\r\n"));
  r = old.ReadResponse();
  ASSERT_TRUE(r) << old.error();
  EXPECT_TRUE(old.WaitClosed(10s));
}

// The gate is never opened, so only a stop of the request's context can let the handler go.
TEST_F(ServerTest, ClientGoneStopsTheRequestContext) {
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    gate_.WaitStarted(1);
  }  // closed here
  ASSERT_TRUE(gate_.WaitStopped(1));
  EXPECT_EQ(gate_.saw_stop, 1);
  // Other requests go on, and the socket thread was free all along.
  auto r = testsupport::Fetch(port_, "GET", "/fiber");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "in fiber");
}

TEST_F(ServerTest, ClientThatPipelinesThenLeavesStopsTheRequestContext) {
  // The next request arrives while the handler runs, then the client goes away: its bytes must not
  // hide the end of the stream from the watch.
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    gate_.WaitStarted(1);
    // Sent only after the handler has started, so that the bytes reach the watch and not the read
    // of the first request.
    ASSERT_TRUE(client.SendRaw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  }  // closed here
  ASSERT_TRUE(gate_.WaitStopped(1));
}

TEST_F(ServerTest, RequestArrivingDuringAHandlerIsAnsweredAfterIt) {
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted(1);
  ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext"));
  // The handler still waits, so only the watch can have taken these bytes: the second answer comes
  // from what the watch kept.
  ASSERT_TRUE(WaitServerHasRead(client));
  gate_.Open();
  for (std::string want : {"done", "next"}) {
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->body, want);
  }
  // Bytes that arrive during the handler must not be taken for the client going away.
  EXPECT_EQ(gate_.saw_stop, 0);
}

// A streamed answer is chunked on HTTP/1.1, keeping the connection; on HTTP/1.0 its end is the
// connection's.
TEST_F(ServerTest, StreamedAnswersAreChunkedOrEndWithTheConnection) {
  HttpClient client(port_);
  for (int i = 0; i < 2; ++i) {
    auto r = client.Request("GET", "/stream");
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "piece 0;piece 1;piece 2;");
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
    EXPECT_FALSE(r->HasHeader("Content-Length"));
  }
  // A plain answer read correctly after two chunked ones shows that each stream ended exactly at
  // its last chunk.
  auto after = client.Request("GET", "/hello");
  ASSERT_TRUE(after) << client.error();
  EXPECT_EQ(after->body, "hello");

  HttpClient old(port_);
  ASSERT_TRUE(old.SendRaw("GET /stream HTTP/1.0\r\n\r\n"));
  auto r = old.ReadResponse();
  ASSERT_TRUE(r) << old.error();
  EXPECT_EQ(r->version, "HTTP/1.0");
  EXPECT_EQ(r->body, "piece 0;piece 1;piece 2;");
  EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r->HasHeader("Content-Length"));
  EXPECT_TRUE(old.WaitClosed(5s));
}

// A client that reads nothing of a streamed answer is closed by the write limit, and the handler
// learns that its pieces no longer go out.
TEST_F(ServerTest, AStreamNobodyReadsEndsAtTheWriteLimit) {
  // The fixture's server has the default write limit, so one with 200 ms replaces it. The promise
  // has to be new, as setting the old one a second time would throw.
  ASSERT_TRUE(server_->Close().ok());
  serve_.join();
  serve_result_ = std::promise<std::string>();
  ServerOptions options;
  options.write_timeout = 200ms;
  Start(options);
  HttpClient client(port_);
  ASSERT_TRUE(client.SendRaw("GET /stream?big=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 3000 && streams_broken_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams_broken_.load(), 1);
  bool closed = false;  // the server's end is gone, with the bytes still unread
  for (int i = 0; i < 3000 && !closed; ++i) {
    // Looks for the server's descriptor, because a client reading to detect the close would first
    // take the waiting bytes.
    closed = ServerEndOf(client) < 0;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, FiberRoutesSuspendAndResumeOnTheSocketThread) {
  HttpClient client(port_);
  for (int i = 0; i < 3; ++i) {  // one connection, fibers one after another
    auto r = client.Request("GET", "/fiber");
    ASSERT_TRUE(r) << client.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "in fiber");
  }
}

// With the gate shut, the suspended handler can finish only because Close stops its context; Close
// itself may return before that, hence the wait.
TEST_F(ServerTest, CloseStopsSuspendedFiberRequests) {
  HttpClient busy(port_);
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted(1);
  ASSERT_TRUE(server_->Close().ok());
  ASSERT_TRUE(gate_.WaitStopped(1));
  EXPECT_TRUE(busy.WaitClosed(10s));
}

TEST_F(ServerTest, GracefulShutdownWaitsForInFlightRequests) {
  HttpClient idle(port_);
  ASSERT_TRUE(idle.Request("GET", "/hello"));
  HttpClient busy(port_);
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted(1);

  // Shutdown blocks until the busy request is done, so it runs on another thread while the test
  // looks on.
  auto shutdown = std::async(std::launch::async, [this] {
    Status s = server_->Shutdown(std::chrono::steady_clock::now() + 60s);
    return s.ok() ? std::string("ok") : s.error().message();
  });
  // Listening ends at once and idle connections are closed; the busy one is still being served.
  EXPECT_EQ(serve_result_.get_future().get(), "http: Server closed");
  EXPECT_TRUE(idle.WaitClosed(10s));
  // Tried only after ListenAndServe has returned: the listener is closed by a posted call, and
  // until that has run the kernel still takes connections.
  EXPECT_THROW(HttpClient late(port_), std::runtime_error);
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  gate_.Open();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r) << busy.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(shutdown.get(), "ok");
  EXPECT_EQ(gate_.saw_stop, 0);
}

// The deadline has passed by the time Shutdown waits, so it fails at once while the gate holds the
// request; the request itself keeps running until Close stops its context.
TEST_F(ServerTest, ShutdownDeadlineThenCloseStopsRunningRequests) {
  HttpClient busy(port_);
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_.WaitStarted(1);
  Status s = server_->Shutdown(std::chrono::steady_clock::now());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(server_->Close().ok());
  ASSERT_TRUE(gate_.WaitStopped(1));
  EXPECT_TRUE(busy.WaitClosed(10s));
}

// Address reuse does not let two sockets listen on the same port, so the second bind fails.
// Neither failing server starts a thread, and the unknown port is rejected before a socket is
// opened.
TEST_F(ServerTest, BindFailure) {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = std::to_string(port_);
  Server second(options, router_);
  Error e = second.ListenAndServe();
  EXPECT_EQ(e.message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");

  ServerOptions bad;
  bad.port = "http-alt";
  EXPECT_EQ(Server(bad, router_).ListenAndServe().message(), "listen tcp: lookup tcp/http-alt: unknown port");
}

// Shutdown succeeds at once with no connections, and its flag stays set, so ListenAndServe returns
// before it binds anything.
TEST_F(ServerTest, ListenAfterShutdownReturnsAtOnce) {
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = "0";
  Server other(options, router_);
  EXPECT_TRUE(other.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_EQ(other.ListenAndServe().message(), "http: Server closed");
}

}  // namespace
}  // namespace platform::http
