#pragma once
// A TCP relay on 127.0.0.1 (port 0) in front of a PostgreSQL server that holds back cancel requests
// (connections whose first message is a CancelRequest) until Release(), as a server slow to take
// them would. Every other connection is relayed both ways untouched.

#include <string>

#include "support/pg_relay.hpp"

namespace testsupport {

class CancelHoldingProxy final : public PgRelay {
 public:
  explicit CancelHoldingProxy(const std::string& server_url);  // URL or key=value form
  ~CancelHoldingProxy();

  // Cancel requests received so far, and those of them still held.
  int received();
  int held();
  // Passes the held cancel requests on, and every later one at once.
  void Release();

 private:
  void Serve(int client, int tag) override;
  void Hold();

  bool released_ = false;
  int received_ = 0;
  int held_ = 0;
};

}  // namespace testsupport
