#pragma once
// One line per request on standard output, after the handler returns:
//   2006/01/02 15:04:05 "GET http://host/path?q HTTP/1.1" from 1.2.3.4:5678 - 200 73B in 41.2µs
// with ANSI colours when standard output is a terminal. Never copied to the mirror log file. Control
// characters in what the client sent are escaped as in the standard log.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/http/types.hpp"

namespace platform::http {

// Appends the line after its date prefix, without the line break. `status` 0 means the handler
// wrote nothing and shows as 000.
void AppendRequestLogLine(std::string& out, const Request& r, int status, std::size_t bytes,
                          std::chrono::nanoseconds elapsed, bool colour);

// Whether standard output is a character device (a terminal), decided once.
bool StdoutIsTerminal();

// The middleware: outermost, so that it sees the final status and byte count.
Middleware RequestLog();

}  // namespace platform::http
