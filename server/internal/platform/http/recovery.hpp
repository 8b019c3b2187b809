#pragma once
// Panic recovery: an exception that escapes the rest of the chain becomes a 500 answer with no body
// (unless the request asked for a protocol upgrade), after a diagnostic block on standard error
// with the stack of the throw, innermost frame first and marked " -> ". The server goes on.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.hpp"

namespace platform::http {

struct StackFrame {
  std::string function;  // demangled, arguments dropped; "??" when unknown
  std::string location;  // "file:line", or "module+0xoffset" without debug information
};

// The diagnostic block: an empty line, " panic: <what>", a line holding one space, then the frames.
std::string FormatPanic(std::string_view what, const std::vector<StackFrame>& frames, bool colour);

// "foo::Bar(int) const" → "foo::Bar"; lambdas and operator() keep their own parentheses.
std::string DropArguments(std::string_view function);

Middleware Recoverer();

}  // namespace platform::http
