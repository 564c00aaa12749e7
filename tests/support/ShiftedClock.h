// The monotonic clock of the code under test (GetMonotonicMs) running with
// the real one, plus an offset that the test moves forward: a thread in an
// interruptible pause or waiting for minutes to pass sees the time jump,
// while everything else keeps running. Restores the real clock when
// destroyed. Header only; Advance may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/WinTime.h"

class ShiftedClock {
 public:
  ShiftedClock() {
    platform::SetMonotonicClockForTests([this] {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()) +
             offset_.load();
    });
  }
  ~ShiftedClock() { platform::SetMonotonicClockForTests(nullptr); }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;

  void Advance(uint64_t ms) { offset_ += ms; }

 private:
  std::atomic<uint64_t> offset_{0};
};
