#pragma once
// A TCP relay on 127.0.0.1 (port 0) in front of a PostgreSQL server that can go silent the way a
// network partition does: its connections stay open but nothing passes in either direction, and new
// connections are taken and hear nothing (no reset, no close). Restore() then drops every connection
// (both far ends see it close) and relays new ones again.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SilentProxy {
 public:
  explicit SilentProxy(const std::string& server_url);  // URL or key=value form
  ~SilentProxy();
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  // The server's connection string with the relay's address in its place (key=value form).
  const std::string& conninfo() const { return conninfo_; }

  void GoSilent();
  void Restore();
  // Connections taken so far.
  int accepted();

 private:
  void Accept();
  void Serve(int client, int generation);
  void Relay(int a, int b, int generation);
  bool Passing(int generation);
  int Dial();

  std::string target_host_;
  std::string target_port_;
  std::string conninfo_;
  int listener_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool silent_ = false;
  bool stopping_ = false;
  int generation_ = 0;  // bumped by Restore: connections of earlier generations are dropped
  int accepted_ = 0;
  std::vector<int> sockets_;  // every side ever opened; closed on destruction, so no number is reused
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
