#pragma once
// The process's limit of open descriptors. Each connection holds a socket, and each generation in
// flight one more towards the model service: the usual soft limit of 1024 is far too low.

#include <cstdint>

namespace platform {

// Raises the soft limit of open files to the hard limit, as Go's runtime does at start. Returns the
// soft limit in force afterwards (unchanged when raising fails).
std::uint64_t RaiseOpenFilesLimit();

}  // namespace platform
