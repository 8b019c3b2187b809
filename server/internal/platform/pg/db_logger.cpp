/*
 * Builds coloured log entries for failed statements, slow statements and a failed database start,
 * and writes them to standard output. Each Log function turns its call site into "file:line", has
 * the matching Format function build the text, and hands that to Write, which adds the line break
 * and time stamp. The Format functions touch no shared state, so their results can be compared
 * exactly; the one thing shared between threads is the test sink, guarded by its mutex.
 */
#include "platform/pg/db_logger.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/colour.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace platform::pg {
namespace {

using colour::kBoldBlue;
using colour::kBoldMagenta;
using colour::kBoldRed;
using colour::kGreen;
using colour::kMagenta;
using colour::kRed;
using colour::kReset;
using colour::kYellow;

struct Capture {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Capture& SharedCapture() {
  static Capture* c = new Capture();  // never destroyed: statements may still run during exit
  return *c;
}

// Rounds to three decimals, so 1234567 ns becomes 1.234567 and prints as "1.235".
std::string Millis(std::chrono::nanoseconds elapsed) {
  return fmt::format("{:.3f}", static_cast<double>(elapsed.count()) / 1e6);
}

std::string RowsText(std::int64_t rows) { return rows < 0 ? std::string("-") : std::to_string(rows); }

// An error text may quote what a client sent (an invalid value, say): its control characters are
// escaped, so that only the entry's own layout breaks lines and sets colours.
std::string Plain(std::string_view value) { return log::EscapeControls(value); }

// The sink runs with the mutex held, so it must neither log an entry nor change the capture, or it
// would deadlock. It gets a view of a local string and has to copy what it keeps.
void Write(std::string_view body) {
  std::string entry = "\r\n";
  entry += LocalLogStamp(std::chrono::system_clock::now());
  entry += body;
  entry += '\n';
  log::WriteStdout(entry);
  Capture& c = SharedCapture();
  std::lock_guard lock(c.mu);
  if (c.sink) c.sink(entry);
}

}  // namespace

std::string FileLine(const SourceLocation& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// Only the error and the SQL pass through Plain; `file_line` goes in unchanged.
std::string FormatStatementError(std::string_view file_line, std::string_view error, std::chrono::nanoseconds elapsed,
                                 std::int64_t rows, std::string_view sql) {
  return fmt::format("{}{} {}{}\n{}{}[{}ms] {}[rows:{}]{} {}", kBoldRed, file_line, kBoldMagenta, Plain(error), kReset,
                     kYellow, Millis(elapsed), kBoldBlue, RowsText(rows), kReset, Plain(sql));
}

std::string FormatSlowStatement(std::string_view file_line, std::chrono::nanoseconds threshold,
                                std::chrono::nanoseconds elapsed, std::int64_t rows, std::string_view sql) {
  return fmt::format("{}{} {}SLOW SQL >= {}\n{}{}[{}ms] {}[rows:{}]{} {}{}", kGreen, file_line, kYellow,
                     FormatDuration(threshold), kReset, kBoldRed, Millis(elapsed), kYellow, RowsText(rows), kMagenta,
                     Plain(sql), kReset);
}

std::string FormatInitFailure(std::string_view file_line, std::string_view error) {
  return fmt::format("{}{}\n{}{}[error] {}failed to initialize database, got error {}", kMagenta, file_line, kReset, kRed,
                     kReset, Plain(error));
}

void LogStatementError(const SourceLocation& where, std::string_view error, std::chrono::nanoseconds elapsed,
                       std::int64_t rows, std::string_view sql) {
  Write(FormatStatementError(FileLine(where), error, elapsed, rows, sql));
}

void LogSlowStatement(const SourceLocation& where, std::chrono::nanoseconds threshold,
                      std::chrono::nanoseconds elapsed, std::int64_t rows, std::string_view sql) {
  Write(FormatSlowStatement(FileLine(where), threshold, elapsed, rows, sql));
}

void LogInitFailure(std::string_view error, SourceLocation where) {
  Write(FormatInitFailure(FileLine(where), error));
}

// A null `sink` ends the capture. Taking the lock waits for a sink call still running, so after
// the return the old sink's captured variables may be destroyed.
void SetDbLogCaptureForTesting(std::function<void(std::string_view)> sink) {
  Capture& c = SharedCapture();
  std::lock_guard lock(c.mu);
  c.sink = std::move(sink);
}

}  // namespace platform::pg
