#pragma once
// The process-wide standard logger: plain lines "2006/01/02 15:04:05 message", each written whole
// in one write so that lines from concurrent threads never interleave and appear at once.
// Standard error by default; MirrorToFile switches it to standard output plus an appended file.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::log {

void Line(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` (write-only, create, append, 0666 before umask). On success the standard log goes to
// standard output and the file from now on; on failure `error` says why and nothing changes.
bool MirrorToFile(const std::string& path, std::string& error);

// Raw output in one write each; callers pass whole lines including the line break.
void WriteStdout(std::string_view data);
void WriteStderr(std::string_view data);

// Like WriteStdout, but on a thread that holds a StdoutBatch the lines wait in it until the batch is
// flushed, so that one write carries the lines of every request served in one turn of the thread.
void WriteStdoutBatched(std::string_view data);

// Collects this thread's batched standard-output lines while it lives; flushed on demand, when it grows
// large, and at its end.
class StdoutBatch {
 public:
  StdoutBatch();
  ~StdoutBatch();
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;
  void Add(std::string_view data);
  void Flush();

 private:
  std::string lines_;
};

// Test hook: while set, standard-log lines (prefix included, line break excluded) also go here.
void SetCaptureForTesting(std::function<void(std::string_view)> sink);

}  // namespace platform::log
