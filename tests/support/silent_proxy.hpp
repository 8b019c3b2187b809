#pragma once
// A TCP relay on 127.0.0.1 (port 0) in front of a PostgreSQL server that can go silent the way a
// network partition does: its connections stay open but nothing passes in either direction, and new
// connections are taken and hear nothing (no reset, no close). Restore() then drops every connection
// (both far ends see it close) and relays new ones again.

#include <string>

#include "support/pg_relay.hpp"

namespace testsupport {

class SilentProxy final : public PgRelay {
 public:
  explicit SilentProxy(const std::string& server_url);  // URL or key=value form
  ~SilentProxy();

  void GoSilent();
  void Restore();
  // Connections taken so far.
  int accepted();

 private:
  int Taken() override;
  void Serve(int client, int generation) override;
  bool Passing(int generation);

  bool silent_ = false;
  int generation_ = 0;  // bumped by Restore: connections of earlier generations are dropped
  int accepted_ = 0;
};

}  // namespace testsupport
