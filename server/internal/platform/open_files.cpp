/*
 * Raises the descriptor limit through getrlimit and setrlimit, which needs no privilege up to the
 * hard limit.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace platform {

std::uint64_t RaiseOpenFilesLimit() {
  rlimit limit{};
  // 0 means the limit could not be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // `limit` takes the new value only once the kernel accepts it.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
