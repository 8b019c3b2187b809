/*
 * Serve reads the first eight bytes of a connection, parks its thread in Hold when they carry the
 * cancel code, then relays the connection with those bytes handed over first, since they are
 * already off the socket. The counters and the released flag are shared between connection threads
 * and the test under the base's mutex.
 */
#include "support/cancel_holding_proxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace testsupport {
namespace {

constexpr std::uint32_t kCancelRequestCode = 80877102;

bool ReadFull(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

CancelHoldingProxy::CancelHoldingProxy(const std::string& server_url) : PgRelay(server_url) { Start(); }

// Stop is called here and not left to the base destructor, because Serve and the counters belong
// to this class and are gone once its own destructor has finished.
CancelHoldingProxy::~CancelHoldingProxy() { Stop(); }

int CancelHoldingProxy::received() {
  std::lock_guard lock(mu_);
  return received_;
}

int CancelHoldingProxy::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void CancelHoldingProxy::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void CancelHoldingProxy::Hold() {
  std::unique_lock lock(mu_);
  ++received_;
  ++held_;
  // The predicate is tested before sleeping, so after Release a later cancel is counted and passes
  // without waiting.
  cv_.wait(lock, [this] { return released_ || stopping_; });
  --held_;
}

// The first eight bytes (length and code) tell a cancel request from a session's start-up.
void CancelHoldingProxy::Serve(int client, int /*tag*/) {
  char head[8];
  if (!ReadFull(client, head, sizeof head)) return;
  std::uint32_t code;
  std::copy(head + 4, head + 8, reinterpret_cast<char*>(&code));
  if (ntohl(code) == kCancelRequestCode) Hold();
  RelayToServer(client, {head, sizeof head});
}

}  // namespace testsupport
