// FILETIME as one 64-bit count of 100 ns units since 1601-01-01 UTC, and its
// relation to Unix time. Plain arithmetic, no state.
#pragma once

#include <cstdint>

#include "WinTypes.h"

namespace platform {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;

inline uint64_t FileTimeToUint64(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline FILETIME FileTimeFromUint64(uint64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

}  // namespace platform
