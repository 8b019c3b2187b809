#pragma once
// A TCP relay on 127.0.0.1 (port 0) in front of a PostgreSQL server, the common part of the test
// proxies: it takes connections, dials the server and passes bytes both ways; a proxy decides how each
// connection is served. Every side it opens stays open (shut down, not closed) until the relay goes, so
// a descriptor number is never reused while a thread may still use it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class PgRelay {
 public:
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  // The server's connection string with the relay's address in its place (key=value form).
  const std::string& conninfo() const { return conninfo_; }

 protected:
  explicit PgRelay(const std::string& server_url);  // URL or key=value form; listens, takes nothing yet
  ~PgRelay();

  // Takes connections from now on: the last step of a proxy's constructor, since Serve is virtual.
  void Start();
  // Shuts every side down, wakes whoever waits on cv_ (stopping_ is set) and joins every thread: the
  // first step of a proxy's destructor, before the members its Serve uses go.
  void Stop();

  // Called under mu_ as a connection is taken; what it returns is handed to Serve.
  virtual int Taken() { return 0; }
  // Serves one client on a thread of its own; the client's side is shut down once it returns.
  virtual void Serve(int client, int tag) = 0;

  // Dials the server, sends it `head` (bytes already read from the client) and relays both ways until
  // either side closes or, where `passing` is given, it answers false.
  void RelayToServer(int client, std::string_view head, const std::function<bool()>& passing = {});
  // With mu_ held: shuts down every side open, so that both far ends see their connection close.
  void ShutDownAllLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;

 private:
  void Accept();
  int Dial();
  void Relay(int a, int b, const std::function<bool()>& passing);

  std::string target_host_ = "127.0.0.1";
  std::string target_port_ = "5432";
  std::string conninfo_;
  int listener_ = -1;
  std::vector<int> sockets_;  // every side ever opened; closed on destruction
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
