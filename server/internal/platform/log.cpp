/*
 * Builds each log line complete in memory, then writes it under one mutex to standard error or,
 * once a mirror is set, to standard output and the mirror file. Setting or reopening the mirror
 * swaps the descriptor under that same mutex. The raw output functions bypass it; batched output
 * collects in a StdoutBatch that its thread finds through a thread-local pointer.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/time.hpp"

namespace platform::log {
namespace {

struct State {
  // Guards the other fields; hold it for every read or write of them.
  std::mutex mu;
  int mirror_fd = -1;  // when >= 0: lines go to stdout and this file instead of stderr
  std::string mirror_path;
  std::function<void(std::string_view)> capture;
};

State& SharedState() {
  static State* s = new State();  // never destroyed: workers may log during exit
  return *s;
}

// Loops because write may take only part of the data: 60 of 100 bytes leaves 40 for the next
// round. An interrupted call is retried; other errors drop the rest without telling the caller.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool IsControl(char c) {
  // Where char is signed, UTF-8 bytes such as 0xC3 are negative and would pass for controls
  // without this cast.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

int OpenMirror(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) error = fmt::format("open {}: {}", path, std::strerror(errno));
  return fd;
}

}  // namespace

void AppendEscapingControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t clean = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!IsControl(c)) continue;
    // For "a\nb" this copies "a" and moves `clean` to 2; the append after the loop then adds "b".
    out.append(text.substr(clean, i - clean));
    clean = i + 1;
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        auto u = static_cast<unsigned char>(c);
        const char escaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.substr(clean));
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapingControls(out, text);
  return out;
}

void Line(std::string_view message) {
  std::string line = LocalLogStamp(std::chrono::system_clock::now());
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);  // the line's own break
  AppendEscapingControls(line, message);
  line.push_back('\n');
  State& s = SharedState();
  std::lock_guard lock(s.mu);
  if (s.mirror_fd >= 0) {
    WriteAll(STDOUT_FILENO, line);
    WriteAll(s.mirror_fd, line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
  // The sink runs with the mutex held, so it must not log or change the capture itself.
  if (s.capture) s.capture(std::string_view(line).substr(0, line.size() - 1));
}

void Fatal(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

bool MirrorToFile(const std::string& path, std::string& error) {
  // Opening comes before the old file is closed, so a failure leaves the current mirror working.
  int fd = OpenMirror(path, error);
  if (fd < 0) return false;
  State& s = SharedState();
  std::lock_guard lock(s.mu);
  if (s.mirror_fd >= 0) ::close(s.mirror_fd);
  s.mirror_fd = fd;
  s.mirror_path = path;
  return true;
}

bool ReopenMirror(std::string& error) {
  // MirrorPath releases the mutex before MirrorToFile takes it; holding it across both would
  // deadlock.
  std::string path = MirrorPath();
  if (path.empty()) {
    error = "no log file";
    return false;
  }
  return MirrorToFile(path, error);
}

std::string MirrorPath() {
  State& s = SharedState();
  std::lock_guard lock(s.mu);
  return s.mirror_path;
}

void WriteStdout(std::string_view data) { WriteAll(STDOUT_FILENO, data); }
void WriteStderr(std::string_view data) { WriteAll(STDERR_FILENO, data); }

namespace {
thread_local StdoutBatch* thread_batch = nullptr;
constexpr std::size_t kBatchLimit = 32 * 1024;
}  // namespace

void WriteStdoutBatched(std::string_view data) {
  StdoutBatch* batch = thread_batch;
  if (batch == nullptr) {
    WriteAll(STDOUT_FILENO, data);
    return;
  }
  batch->Add(data);
}

// Keep at most one batch per thread, destroyed on the thread that made it: the pointer has room
// for one.
StdoutBatch::StdoutBatch() { thread_batch = this; }

StdoutBatch::~StdoutBatch() {
  Flush();
  thread_batch = nullptr;
}

void StdoutBatch::Add(std::string_view data) {
  lines_.append(data);
  // The check follows the append, so data is flushed whole even when one piece exceeds 32768
  // bytes.
  if (lines_.size() >= kBatchLimit) Flush();
}

void StdoutBatch::Flush() {
  if (lines_.empty()) return;
  WriteAll(STDOUT_FILENO, lines_);
  lines_.clear();
  if (lines_.capacity() > 4 * kBatchLimit) lines_ = std::string();  // one huge line must not stay resident
}

void SetCaptureForTesting(std::function<void(std::string_view)> sink) {
  State& s = SharedState();
  std::lock_guard lock(s.mu);
  s.capture = std::move(sink);
}

}  // namespace platform::log
