/*
 * Runs a small HTTP server on real sockets: one thread accepts, and each connection gets its own
 * thread that parses a request, records it, asks the handler for an answer and sends it, looping
 * while the connection stays open. Recorded requests, counters, open descriptors and the handler
 * are shared under one mutex, and a condition variable announces new requests. Waits on sockets
 * also poll a stop pipe, so Stop can wake idle threads. Stop has to join the acceptor before it
 * collects the connection threads, and join those before it closes the pipe they poll.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/http/types.hpp"
#include "platform/text.hpp"

namespace testsupport {
namespace {

using platform::http::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first match in sending order wins. The pointer refers into `lines`, so it holds only while
// that list is unchanged.
const std::string* FindHeader(const HeaderLines& lines, std::string_view name) {
  for (const auto& [k, v] : lines) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string_view Reason(int status) {
  std::string_view text = platform::http::StatusText(status);
  return text.empty() ? "Status" : text;
}

// A send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE would end the
// whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The table-driven CRC-32 that a gzip trailer carries. The table is built on the first call, and
// the language makes that initialisation safe when several connection threads arrive together.
std::uint32_t Crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void PutLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Decodes a chunked body starting at `pos`. Returns false while more bytes are needed; on success
// `body` holds the data and `end` the offset just past the last chunk's trailer.
bool DecodeChunked(const std::string& buf, std::size_t pos, std::string& body, std::size_t& end) {
  // Each call decodes again from the start of the body, so what an earlier, incomplete attempt
  // gathered has to be dropped. For "5\r\nhello\r\n0\r\n\r\n" from 0, the data starts at 3, the
  // next size line at 10, and `end` becomes 15.
  body.clear();
  while (true) {
    std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after ";"
    // is ignored.
    std::size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      // Trailer lines until an empty one.
      while (true) {
        std::size_t t = buf.find("\r\n", pos);
        if (t == std::string::npos) return false;
        bool empty = t == pos;
        pos = t + 2;
        if (empty) {
          end = pos;
          return true;
        }
      }
    }
    // The 2 is the CRLF that closes the chunk's data; it must have arrived too before the position
    // can move past it.
    if (buf.size() < pos + size + 2) return false;
    body.append(buf, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::string RecordedRequest::Path() const {
  // Without a "?" find gives npos, and substr then takes the whole target.
  return target.substr(0, target.find('?'));
}

std::string RecordedRequest::Query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

FakeResponse FakeResponse::Text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::Redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::string Gzip(std::string_view data) {
  // The length is passed explicitly because the literal contains zero bytes, which would otherwise
  // end the string early.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // A do-while, so that empty data still yields the one final block a deflate stream needs. A
  // stored block has a 16-bit length, hence the 65535 limit: 70000 bytes become a block of 65535
  // marked 0 and one of 4465 marked 1. The length is followed by its complement, both low byte
  // first.
  do {
    std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
    bool last = pos + n == data.size();
    out.push_back(last ? '\x01' : '\x00');  // a stored block
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  PutLE32(out, Crc32(data));
  PutLE32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener and the stop pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
}

std::string FakeHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int FakeHttpServer::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FakeHttpServer::streams_closed_by_client() const {
  std::lock_guard lock(mu_);
  return streams_closed_;
}

// False means the client left, the server stopped, or the answer was meant to be held; Serve looks
// at stopped_ to tell a stop from the rest. True means the terminating chunk went out and the
// connection can take another request. Pieces must not be empty, because a chunk of size 0 marks
// the end of the body.
bool FakeHttpServer::SendChunks(int fd, const FakeResponse& resp) {
  auto chunk = [](std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
  };
  for (std::size_t i = 0; i < resp.chunks.size(); ++i) {
    if (i > 0 && resp.chunk_interval.count() > 0 && !Hold(fd, static_cast<int>(resp.chunk_interval.count()))) {
      return false;
    }
    if (resp.before_chunk) resp.before_chunk(i);
    // stopped_ is read after the callback, which may have waited long enough for the server to
    // stop meanwhile.
    if (stopped_ || !SendAll(fd, chunk(resp.chunks[i]))) return false;
  }
  if (resp.hold_after_chunks) {
    Hold(fd, -1);
    return false;
  }
  return SendAll(fd, "0\r\n\r\n");
}

int FakeHttpServer::endless_bodies_closed_by_client() const {
  std::lock_guard lock(mu_);
  return endless_closed_;
}

bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::Stop() {
  // The exchange lets only the first call through, so the destructor does nothing after an
  // explicit Stop.
  if (stopped_.exchange(true)) return;
  // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, now
  // or later.
  [[maybe_unused]] ssize_t w = ::write(stop_pipe_[1], "x", 1);
  // Once the acceptor is gone no further worker can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutdown also ends a send blocked on a client that does not read, which the stop pipe cannot
    // reach.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the mutex, because a worker takes it on its way out of Serve and would
  // otherwise deadlock with this thread.
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeHttpServer::AcceptLoop() {
  while (true) {
    if (!WaitReadable(listen_fd_, -1)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    int connection = ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

bool FakeHttpServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Stop takes precedence over data that is ready at the same moment. A hang-up on `fd` counts
    // as readable, and the recv that follows reports it.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool FakeHttpServer::Hold(int fd, int timeout_ms) const {
  // A fixed deadline, so an interrupted poll or bytes from the client do not lengthen the wait. It
  // goes unused when timeout_ms is negative.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool watch_client = true;
  while (true) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, static_cast<short>(watch_client ? POLLIN : 0), 0}};
    int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;  // timed out
    if (n < 0 || fds[0].revents != 0) return false;
    if (fds[1].revents != 0) {
      char c;
      // Peeking tells a closed connection from waiting data without taking the byte away from
      // read_more.
      ssize_t r = ::recv(fd, &c, 1, MSG_PEEK);
      if (r <= 0) return false;  // the client left
      // With POLLIN still requested, the unread byte would make every poll return at once and the
      // loop spin. Poll reports errors and full hang-ups even when no events are requested.
      watch_client = false;  // bytes of a later request wait; keep them for the next read
    }
  }
}

void FakeHttpServer::Serve(int fd, int connection) {
  // Lives across requests: bytes that arrive beyond one request stay here as the beginning of the
  // next.
  std::string buf;
  auto read_more = [&]() {
    if (!WaitReadable(fd, -1)) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };

  while (!stopped_) {
    std::size_t head_end;
    bool alive = true;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        alive = false;
        break;
      }
    }
    if (!alive) break;

    RecordedRequest req;
    req.connection = connection;
    // A view into buf, which read_more may reallocate. The request line and headers are therefore
    // copied into req before any of the body is read.
    std::string_view head(buf.data(), head_end);
    std::size_t eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, eol);
    // The target lies between the first and the last space: in "GET /a?b HTTP/1.1" these are at 3
    // and 8, which leaves "/a?b".
    std::size_t s1 = request_line.find(' ');
    std::size_t s2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, s1));
    req.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(request_line.substr(s2 + 1));
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
      }
      pos = next + 2;
    }
    std::size_t body_start = head_end + 4;

    // A client that sends this header may hold its body back until it gets the interim answer, so
    // it must go out before the body is read.
    if (EqualFold(req.Header("Expect"), "100-continue")) {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::size_t consumed = body_start;
    // Chunked framing is checked first and wins when a Content-Length is present as well.
    if (platform::text::ToLower(req.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      std::size_t end = 0;
      while (!DecodeChunked(buf, body_start, req.body, end)) {
        if (!read_more()) {
          alive = false;
          break;
        }
      }
      consumed = end;
    } else if (req.HasHeader("Content-Length")) {
      std::size_t length = std::stoul(req.Header("Content-Length"));
      while (buf.size() < body_start + length) {
        if (!read_more()) {
          alive = false;
          break;
        }
      }
      if (alive) req.body = buf.substr(body_start, length);
      consumed = body_start + length;
    }
    if (!alive) break;
    // Removes just this request; whatever follows it is parsed on the next turn.
    buf.erase(0, consumed);

    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is worked out, so a test can see a request whose answer is
      // still delayed or stalled.
      requests_.push_back(req);
      // The handler is copied so that it runs without the mutex. It may then block, or call
      // requests() or SetHandler, without deadlocking.
      handler = handler_;
    }
    cv_.notify_all();

    FakeResponse resp;
    if (handler) {
      try {
        resp = handler(req);
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the process, so it becomes a 500
        // whose body tells the test what went wrong.
        resp = FakeResponse::Text(500, std::string("fake handler threw: ") + e.what());
      }
    }
    if (resp.stall) {
      Hold(fd, -1);
      break;
    }
    if (resp.delay.count() > 0) {
      // The result is not needed: if the client left during the delay, the send below finds out.
      Hold(fd, static_cast<int>(resp.delay.count()));
      if (stopped_) break;
    }
    // This request is already in the count, so 2 means that one other must arrive, which shows
    // that the client sends them in parallel.
    if (resp.hold_until_requests > 0 && !WaitForRequests(resp.hold_until_requests, std::chrono::seconds(60))) {
      resp = FakeResponse::Text(503, "held alone");
    }
    if (stopped_) break;

    std::string body = resp.gzip ? Gzip(resp.body) : resp.body;
    bool bodiless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(Reason(resp.status)) + "\r\n";
    for (const auto& [k, v] : resp.headers) out.append(k).append(": ").append(v).append("\r\n");
    if (resp.gzip) out += "Content-Encoding: gzip\r\n";
    if (!resp.endless_chunk.empty()) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", resp.endless_chunk.size());
      std::string chunk = size + resp.endless_chunk + "\r\n";
      bool sent = SendAll(fd, out);
      while (sent && !stopped_) sent = SendAll(fd, chunk);
      // A failed send while the server still runs is counted as the client closing; one caused by
      // Stop is not.
      if (!sent && !stopped_) {
        std::lock_guard lock(mu_);
        ++endless_closed_;
      }
      break;
    }
    if (!resp.chunks.empty()) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (SendAll(fd, out) && SendChunks(fd, resp)) continue;
      if (!stopped_) {
        std::lock_guard lock(mu_);
        ++streams_closed_;
      }
      break;
    }
    // A Content-Length set by the handler goes out unchanged, so a test can choose the announced
    // size. Otherwise it is the size after gzip.
    if (!bodiless && !FindHeader(resp.headers, "Content-Length")) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    bool close = resp.close || platform::text::ToLower(req.Header("Connection")).find("close") != std::string::npos;
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // The header above already announces the full length, so "hello" cut at 2 goes out as length 5
    // with just "he".
    if (resp.cut_body_at) {
      out += body.substr(0, std::min(*resp.cut_body_at, body.size()));
      SendAll(fd, out);
      if (resp.stall_after_cut) Hold(fd, -1);
      break;
    }
    // An answer to HEAD keeps the Content-Length of the body it leaves out.
    if (!bodiless && req.method != "HEAD") out += body;
    if (!SendAll(fd, out) || close) break;
  }

  {
    std::lock_guard lock(mu_);
    // Taken off the list before the close: afterwards the kernel may reuse the number, and Stop
    // would shut down an unrelated socket.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace testsupport
