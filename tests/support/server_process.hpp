#pragma once
// Runs the built server binary as a child process for integration tests: a clean environment,
// its own working folder (with a link to the checkout's migrations), and captured output streams.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The binary under test: SERVER_UNDER_TEST when set (the reduced edition's runs), else the full server.
std::string DefaultBinary();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Runs `command` through the shell; its exit status (-1 when it did not exit), with its standard output
// and error appended to `output`.
int RunShell(const std::string& command, std::string& output);

// A fresh folder under /tmp holding a "migrations" link to the checkout's migrations; removed on exit.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  const std::string& path() const { return path_; }
  void WriteFile(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

class ServerProcess {
 public:
  struct Options {
    std::string binary = DefaultBinary();
    std::map<std::string, std::string> env;  // added to PATH and the sanitizer settings
    std::string work_dir;                    // empty: a WorkDir of its own
    std::vector<std::string> args;           // after the program name
    std::string user;                        // started by root: run as this user instead (PgBouncer
                                             // refuses to run as root)
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();  // kills the process if it still runs

  // Waits until the stream holds `needle`; false on timeout or exit without it.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the server prints its listening line and the port accepts connections.
  bool WaitUntilServing(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Stdout();
  std::string Stderr();
  void Signal(int signal);
  // Exit status, or nullopt on timeout; a death by signal reports 128 + signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  const std::string& work_dir() const { return work_dir_; }

 private:
  bool WaitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout);
  void Reap();

  std::optional<WorkDir> own_dir_;
  std::string work_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace testsupport
