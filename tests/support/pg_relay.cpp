/*
 * Listens on a loopback port, takes each client on an accept thread and gives it a thread that
 * runs the derived class's Serve. Serve can call RelayToServer, which dials the server and copies
 * bytes both ways in a poll loop. The socket list and the stop flag are shared under mu_. Stop
 * shuts the sockets down to wake blocked threads and joins them, and only then does the destructor
 * close the descriptors.
 */
#include "support/pg_relay.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {

// send may take only part of the data, so this loops: 16384 bytes with 10000 taken leaves 6384 for
// the next call. MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would
// end the test process.
bool WriteFull(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

PgRelay::PgRelay(const std::string& server_url) {
  PQconninfoOption* opts = PQconninfoParse(server_url.c_str(), nullptr);
  if (opts == nullptr) throw std::runtime_error("bad connection string");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero at bind, so the kernel picks one; getsockname writes it back into addr
  // for conninfo_.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    PQconninfoFree(opts);
    ::close(listener_);
    throw std::runtime_error("proxy: cannot listen");
  }
  // "host=db port=6000 user=u" sets the target to db and 6000 and leaves "user='u' " in conninfo_,
  // to which the relay's own address is added.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") {
      target_host_ = o->val;
    } else if (key == "port") {
      target_port_ = o->val;
    } else {
      conninfo_ += key + "='" + o->val + "' ";
    }
  }
  PQconninfoFree(opts);
  conninfo_ += "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port));
}

PgRelay::~PgRelay() {
  Stop();  // already done by the proxy; here in case a constructor threw after Start
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void PgRelay::Start() {
  acceptor_ = std::thread([this] { Accept(); });
}

void PgRelay::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ShutDownAllLocked();
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor goes first because it alone adds to threads_; after that the list can be walked
  // without the lock. The joinable checks let Stop run twice.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void PgRelay::ShutDownAllLocked() {
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void PgRelay::Accept() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    // A client accepted after Stop released the lock missed its shutdown, so it is closed here and
    // gets no thread.
    if (stopping_) {
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    // Taken runs in the capture, still under mu_, so the tag reflects the moment of acceptance and
    // not when the thread gets to run.
    threads_.emplace_back([this, client, tag = Taken()] {
      Serve(client, tag);
      ::shutdown(client, SHUT_RDWR);
    });
  }
}

int PgRelay::Dial() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target_host_.c_str(), target_port_.c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  // A connected socket is listed so that ShutDownAllLocked can reach it; a failed one was closed
  // above and never listed.
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    sockets_.push_back(fd);
  }
  return fd;
}

void PgRelay::RelayToServer(int client, std::string_view head, const std::function<bool()>& passing) {
  int server = Dial();
  if (server < 0) return;
  if (WriteFull(server, head.data(), head.size())) Relay(client, server, passing);
  ::shutdown(server, SHUT_RDWR);
}

// Where bytes may stop passing, a short poll lets the relay notice it between reads, so that nothing
// goes through once `passing` turned false (but a read already under way).
void PgRelay::Relay(int a, int b, const std::function<bool()>& passing) {
  const int wait_ms = passing ? 20 : -1;
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (passing && !passing()) return;
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) return;
    // The wait may have outlasted the permission to pass, so it is asked again before reading. On
    // false the loop's first check returns, with the bytes unread.
    if (ready == 0 || (passing && !passing())) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup or error also sets revents, and the recv below then reports it and ends the relay
      // for both sides.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace testsupport
