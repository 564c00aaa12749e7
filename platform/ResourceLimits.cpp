/*
 * Reads the process's soft and hard limits on open descriptors, lifts the soft limit toward
 * `wanted` but never past the hard limit, and returns the soft limit then in force, with an
 * unlimited one reported as UINT64_MAX.
 */
#include "platform/ResourceLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

uint64_t RaiseOpenFileLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // With soft 1024, hard 4096 and wanted 65536, the result is 4096; with an unlimited hard limit
    // it is 65536.
    const rlim_t raised = limit.rlim_max == RLIM_INFINITY
                              ? static_cast<rlim_t>(wanted)
                              : std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (raised > limit.rlim_cur) {
      rlimit next = limit;
      next.rlim_cur = raised;
      if (::setrlimit(RLIMIT_NOFILE, &next) == 0) limit.rlim_cur = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
