/*
 * Starts a program as a child process and lets a test watch its output, signal it and collect its
 * exit status. The constructor prepares the environment, forks and starts two threads, each of
 * which copies one pipe into a string. Those strings and their closed flags are shared under mu_,
 * and cv_ wakes waiters whenever one changes. exit_status_ records that the child has been reaped,
 * which may happen only once. The helpers around it pick a port, run a shell command and keep a
 * temporary working directory.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// Runs on its own thread until the pipe ends. The blocking read happens without the lock, so
// Stdout, Stderr and waiters can get at the text while the child is silent.
void ReadAll(int fd, std::mutex& mu, std::condition_variable& cv, std::string& sink, bool& closed) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu);
    if (n <= 0) {
      // Set on end of stream and on a read error alike, so a waiter stops waiting for text that
      // can no longer come.
      closed = true;
      cv.notify_all();
      break;
    }
    sink.append(buf, static_cast<std::size_t>(n));
    cv.notify_all();
  }
  ::close(fd);
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string DefaultBinary() {
  const char* under_test = std::getenv("SERVER_UNDER_TEST");
  // A variable that is set but empty counts as unset.
  return under_test && *under_test ? under_test : SERVER_BINARY;
}

// Drawn below the kernel's ephemeral range (32768 up), where no outgoing connection of a test or of
// a server can take the port between this check and the server's bind; each process starts at a
// random point and moves on at every call, so parallel tests and consecutive calls rarely meet.
int FreePort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919U +
                                    static_cast<unsigned>(std::time(nullptr))};
  for (int attempt = 0; attempt < kCount; ++attempt) {
    // Gives 20000 to 31999: a counter of 25000 leaves 1000 after the modulo, hence port 21000. The
    // atomic step gives concurrent callers in one process different candidates.
    int port = kFirst + static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding without listening is enough to test the port. It is released at once, so the caller
    // should bind it soon.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

int RunShell(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  // Returns the command's own exit code, or -1 when a signal ended the shell. The output is
  // appended to what the caller's string already holds.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

WorkDir::WorkDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/server-it.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  // Lets a program started in this directory find "migrations" by its relative path.
  std::filesystem::create_directory_symlink(std::string(SERVER_SOURCE_DIR) + "/migrations", path_ + "/migrations");
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // Removes the migrations link itself, not the directory behind it. The error code overload keeps
  // a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WorkDir::WriteFile(const std::string& name, std::string_view content) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

ServerProcess::ServerProcess(Options options) {
  if (options.work_dir.empty()) {
    own_dir_.emplace();
    work_dir_ = own_dir_->path();
  } else {
    work_dir_ = options.work_dir;
  }
  // The child does not inherit the test's environment. It gets this PATH, the few variables copied
  // below and the caller's entries, which come last and so override both.
  std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [k, v] : env) env_lines.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  // These pointers reach into env_lines, so they are taken only once it is complete, and it must
  // stay unchanged until execve.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  // Looked up before the fork: the child of a threaded process may only make async-signal-safe calls.
  std::optional<std::pair<uid_t, gid_t>> run_as;
  if (!options.user.empty() && ::geteuid() == 0) {
    const passwd* pw = ::getpwnam(options.user.c_str());
    if (pw == nullptr) throw std::runtime_error("no user " + options.user);
    run_as.emplace(pw->pw_uid, pw->pw_gid);
  }

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. One that
  // inherited a write end would hold the pipe open, and the reader would not see its end. The
  // copies made by dup2 do survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The order matters: groups first, then the group id, and the user id last, because after
    // setuid the process may no longer change its groups.
    if (run_as && (::setgroups(1, &run_as->second) != 0 || ::setgid(run_as->second) != 0 ||
                   ::setuid(run_as->first) != 0)) {
      ::_exit(126);
    }
    // Comes after the change of user, so that user must be able to enter the directory. A relative
    // binary path is resolved from here too.
    if (::chdir(work_dir_.c_str()) != 0) ::_exit(127);
    // The signal mask survives fork and exec, so a signal blocked in the test's thread would stay
    // blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv = {options.binary.data()};
    for (auto& arg : options.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execve(options.binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the parent's write ends closed, the pipes end once the child's side is gone. The threads
  // hold references to members, so they must be joined before this object goes away.
  out_reader_ = std::thread(ReadAll, out_pipe[0], std::ref(mu_), std::ref(cv_), std::ref(out_), std::ref(out_closed_));
  err_reader_ = std::thread(ReadAll, err_pipe[0], std::ref(mu_), std::ref(cv_), std::ref(err_), std::ref(err_closed_));
}

// Kills the child if it has not been reaped, which also lets the readers reach the end of their
// pipes. Joins are skipped when WaitExit has already done them.
ServerProcess::~ServerProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    Reap();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool ServerProcess::WaitFor(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& s = stream == "out" ? out_ : err_;
  const bool& closed = stream == "out" ? out_closed_ : err_closed_;
  // Searches everything received so far, so text printed before the call matches at once. The
  // second search tells a match from a stream that merely closed.
  return cv_.wait_for(lock, timeout, [&] { return s.find(needle) != std::string::npos || closed; }) &&
         s.find(needle) != std::string::npos;
}

bool ServerProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor("out", needle, timeout);
}

bool ServerProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitFor("err", needle, timeout);
}

bool ServerProcess::WaitUntilServing(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log line comes first, then the connection attempts use what is left of the same timeout.
  if (!WaitForStdout("Server starting on", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port)) return true;
    {
      std::lock_guard lock(mu_);
      // A closed stdout is taken as the server having ended, so there is no point in using up the
      // timeout.
      if (out_closed_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ServerProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

void ServerProcess::Signal(int signal) { ::kill(pid_, signal); }

void ServerProcess::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Waits for the readers to drain the pipes, so that Stdout and Stderr are complete once an
      // exit status has been returned.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace testsupport
