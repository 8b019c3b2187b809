/*
 * Times each request around the rest of the handler chain and writes one line about it to standard
 * output. The middleware runs the next handler first, then reads the status and byte count from
 * the response writer, so the line describes a finished answer. Between requests each thread keeps
 * its date prefix and line buffer, while the terminal check is made once for the process.
 */
#include "platform/http/request_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string_view>

#include "platform/colour.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace platform::http {
namespace {

using colour::kBoldBlue;
using colour::kBoldCyan;
using colour::kBoldGreen;
using colour::kBoldMagenta;
using colour::kBoldRed;
using colour::kBoldYellow;
using colour::kCyan;
using colour::kGreen;
using colour::kRed;
using colour::kYellow;
using colour::Painter;

// Pads to three digits: 0 gives 000, 404 gives 4, 0, 4. Outside 0 to 999 the digit arithmetic
// would yield characters that are not digits, so such values print as plain numbers.
void AppendStatus(std::string& out, int status) {
  if (status < 0 || status > 999) {
    out.append(std::to_string(status));
    return;
  }
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
}

// The date prefix, formatted once per second per thread: localtime_r takes a process-wide lock.
const std::string& CachedStamp() {
  thread_local std::time_t second = -1;
  thread_local std::string stamp;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    second = t;
    stamp = LocalLogStamp(now);
  }
  // The reference is to this thread's string, which a later call may rewrite, so the caller copies
  // it.
  return stamp;
}

}  // namespace

void AppendRequestLogLine(std::string& out, const Request& r, int status, std::size_t bytes,
                          std::chrono::nanoseconds elapsed, bool colour) {
  // The painter writes its colour codes into the same string, so text appended between Open and
  // Close takes that colour.
  Painter p(out, colour);
  p.Piece(kCyan, "\"");
  // What the client sent is escaped: a control character in it must not forge a line or reach a terminal.
  p.Open(kBoldMagenta);
  log::AppendEscapingControls(out, r.method);
  out.push_back(' ');
  p.Close();
  p.Open(kCyan);
  out.append("http://");
  log::AppendEscapingControls(out, r.host);
  log::AppendEscapingControls(out, r.target);
  out.append(" ");
  log::AppendEscapingControls(out, r.proto);
  out.append("\" ");
  p.Close();
  out.append("from ");
  log::AppendEscapingControls(out, r.remote_addr);
  out.append(" - ");

  // Status 0 falls in the first band and is blue like 1xx.
  std::string_view status_colour = status < 200   ? kBoldBlue
                                   : status < 300 ? kBoldGreen
                                   : status < 400 ? kBoldCyan
                                   : status < 500 ? kBoldYellow
                                                  : kBoldRed;
  p.Open(status_colour);
  AppendStatus(out, status);
  p.Close();

  p.Open(kBoldBlue);
  out.append(" ").append(std::to_string(bytes)).append("B");
  p.Close();

  out.append(" in ");
  // Upper bounds are exclusive: exactly 500 ms is already yellow, exactly 5 s red.
  std::string_view time_colour = elapsed < std::chrono::milliseconds(500) ? kGreen
                                 : elapsed < std::chrono::seconds(5)      ? kYellow
                                                                          : kRed;
  p.Piece(time_colour, FormatDuration(elapsed));
}

bool StdoutIsTerminal() {
  // A pipe, a regular file or a failed fstat gives false, hence no colours.
  static const bool terminal = [] {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
  }();
  return terminal;
}

Middleware RequestLog() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      // An exception from here skips the line, so whatever turns exceptions into answers must run
      // inside this middleware.
      next(w, r);
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      thread_local std::string line;
      line.assign(CachedStamp());
      AppendRequestLogLine(line, r, w.status(), w.bytes_written(), elapsed, StdoutIsTerminal());
      line.push_back('\n');
      log::WriteStdoutBatched(line);
      if (line.capacity() > 64 * 1024) line = std::string();  // one huge target must not stay resident
    };
  };
}

}  // namespace platform::http
