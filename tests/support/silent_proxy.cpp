#include "support/silent_proxy.hpp"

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

SilentProxy::SilentProxy(const std::string& server_url) {
  PQconninfoOption* opts = PQconninfoParse(server_url.c_str(), nullptr);
  if (opts == nullptr) throw std::runtime_error("bad connection string");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    PQconninfoFree(opts);
    throw std::runtime_error("proxy: cannot listen");
  }
  target_host_ = "127.0.0.1";
  target_port_ = "5432";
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
  acceptor_ = std::thread([this] { Accept(); });
}

SilentProxy::~SilentProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void SilentProxy::GoSilent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

void SilentProxy::Restore() {
  {
    std::lock_guard lock(mu_);
    silent_ = false;
    ++generation_;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
}

int SilentProxy::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Waits while the relay is silent; false once the connection of `generation` is to be dropped.
bool SilentProxy::Passing(int generation) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !silent_ || stopping_ || generation != generation_; });
  return !stopping_ && generation == generation_;
}

void SilentProxy::Accept() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    ++accepted_;
    sockets_.push_back(client);
    threads_.emplace_back([this, client, generation = generation_] { Serve(client, generation); });
  }
}

int SilentProxy::Dial() {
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
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    sockets_.push_back(fd);
  }
  return fd;
}

void SilentProxy::Serve(int client, int generation) {
  if (Passing(generation)) {
    int server = Dial();
    if (server >= 0) {
      Relay(client, server, generation);
      ::shutdown(server, SHUT_RDWR);
    }
  }
  ::shutdown(client, SHUT_RDWR);
}

// Bytes pass only while the relay is not silent; a short poll lets a relay notice silence between
// reads, so that nothing goes through once GoSilent returned (but a read already under way).
void SilentProxy::Relay(int a, int b, int generation) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (!Passing(generation)) return;
    int ready = ::poll(fds, 2, 20);
    if (ready < 0) return;
    if (ready == 0 || !Passing(generation)) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace testsupport
