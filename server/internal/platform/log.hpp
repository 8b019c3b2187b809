#pragma once
// The process-wide standard logger: plain lines "2006/01/02 15:04:05 message", each written whole
// in one write so that lines from concurrent threads never interleave and appear at once.
// Standard error by default; MirrorToFile switches it to standard output plus an appended file.
// Control characters in a message are escaped (see AppendEscapingControls): whatever a logged value
// holds, it cannot start a line of its own or reach a terminal raw.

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

// Reopens the mirror file at the path MirrorToFile opened, for a log rotation that renamed it: lines
// written after it go to a new file at that path. On failure `error` says why and the old file stays.
bool ReopenMirror(std::string& error);
// The mirror file's path; empty when there is none.
std::string MirrorPath();

// Appends `text` with each control character (C0 and DEL) written as \n, \r, \t or \xHH; other bytes,
// backslashes included, are copied as they are.
void AppendEscapingControls(std::string& out, std::string_view text);
std::string EscapeControls(std::string_view text);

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
