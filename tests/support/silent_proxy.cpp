/*
 * Adds a silent state to the relay: GoSilent sets a flag that blocks serving threads inside
 * Passing while their sockets stay open, and Restore ends those connections by moving to a new
 * generation.
 */
#include "support/silent_proxy.hpp"

namespace testsupport {

SilentProxy::SilentProxy(const std::string& server_url) : PgRelay(server_url) { Start(); }

SilentProxy::~SilentProxy() { Stop(); }

void SilentProxy::GoSilent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

void SilentProxy::Restore() {
  {
    std::lock_guard lock(mu_);
    silent_ = false;
    // A connection tagged 0 now finds 1 and ends, even if silence returns before its thread wakes.
    ++generation_;
    ShutDownAllLocked();
  }
  cv_.notify_all();
}

int SilentProxy::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

int SilentProxy::Taken() {
  ++accepted_;
  return generation_;
}

// Waits while the relay is silent; false once the connection of `generation` is to be dropped.
bool SilentProxy::Passing(int generation) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !silent_ || stopping_ || generation != generation_; });
  return !stopping_ && generation == generation_;
}

void SilentProxy::Serve(int client, int generation) {
  if (!Passing(generation)) return;
  RelayToServer(client, {}, [this, generation] { return Passing(generation); });
}

}  // namespace testsupport
