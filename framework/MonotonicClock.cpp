/*
 * Forwards to the platform's milliseconds-since-boot reading and holds no state.
 */
#include "MonotonicClock.h"

#include "platform/WinTime.h"

uint64_t GetMonotonicMs() { return platform::BootTimeMs(); }
