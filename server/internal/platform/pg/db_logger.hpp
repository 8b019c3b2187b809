#pragma once
// The database layer's own logger on standard output (never mirrored): failed statements, a "record
// not found" result included, and statements slower than the threshold, in the coloured two-line form
// operators know from common Go ORMs. The SQL is logged with its $n placeholders; parameter values are
// never logged, as they may hold users' data. Control characters in the error and SQL texts are escaped
// as in the standard log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/source_location.hpp"

namespace platform::pg {

// "file:line" of a call site.
std::string FileLine(const SourceLocation& where);

// The text of one entry, without the leading "\r\n" + time stamp and the trailing line break.
// `rows` < 0 is written as "-".
std::string FormatStatementError(std::string_view file_line, std::string_view error, std::chrono::nanoseconds elapsed,
                                 std::int64_t rows, std::string_view sql);
std::string FormatSlowStatement(std::string_view file_line, std::chrono::nanoseconds threshold,
                                std::chrono::nanoseconds elapsed, std::int64_t rows, std::string_view sql);
std::string FormatInitFailure(std::string_view file_line, std::string_view error);

// Each writes one whole entry in one write.
void LogStatementError(const SourceLocation& where, std::string_view error, std::chrono::nanoseconds elapsed,
                       std::int64_t rows, std::string_view sql);
void LogSlowStatement(const SourceLocation& where, std::chrono::nanoseconds threshold,
                      std::chrono::nanoseconds elapsed, std::int64_t rows, std::string_view sql);
// "failed to initialize database, got error %v", written when the first connection fails at start.
void LogInitFailure(std::string_view error, SourceLocation where = SourceLocation::current());

// Test hook: while set, every entry (exactly as written) also goes here.
void SetDbLogCaptureForTesting(std::function<void(std::string_view)> sink);

}  // namespace platform::pg
