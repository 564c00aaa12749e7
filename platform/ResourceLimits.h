// The process's limit on open descriptors, which a listener for thousands of
// connections needs above the usual soft limit of 1024. Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to `wanted`, or as near as the
// hard limit allows; never lowers it. The soft limit in force afterwards.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

}  // namespace platform
