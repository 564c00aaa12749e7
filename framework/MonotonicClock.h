// The millisecond clock behind every time-out, idle test and heartbeat:
// milliseconds since the machine started. Callers only compare differences
// of two readings. Thread-safe; never fails.
#pragma once

#include <cstdint>

uint64_t GetMonotonicMs();
