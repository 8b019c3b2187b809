#pragma once
// A TCP relay on 127.0.0.1 (port 0) in front of a PostgreSQL server that holds back cancel requests
// (connections whose first message is a CancelRequest) until Release(), as a server slow to take
// them would. Every other connection is relayed both ways untouched.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CancelHoldingProxy {
 public:
  explicit CancelHoldingProxy(const std::string& server_url);  // URL or key=value form
  ~CancelHoldingProxy();
  CancelHoldingProxy(const CancelHoldingProxy&) = delete;
  CancelHoldingProxy& operator=(const CancelHoldingProxy&) = delete;

  // The server's connection string with the relay's address in its place (key=value form).
  const std::string& conninfo() const { return conninfo_; }
  // Cancel requests received so far, and those of them still held.
  int received();
  int held();
  // Passes the held cancel requests on, and every later one at once.
  void Release();

 private:
  void Accept();
  void Serve(int client);
  void Relay(int a, int b);
  int Dial();

  std::string target_host_;
  std::string target_port_;
  std::string conninfo_;
  int listener_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  int received_ = 0;
  int held_ = 0;
  std::vector<int> sockets_;  // open client and server sides, shut down on destruction
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
