// The pause before the next attempt of writes that MongoDB did not take for
// a passing reason: the base interval after any such failure; while the
// server answers that it sheds load (MongoDB's 462, or the labels
// SystemOverloadedError and RetryableError), each such answer in a row
// doubles the pause, up to MAX_PAUSE_MS, and a write that the server takes
// brings it back to the base. Other passing failures in between neither
// grow nor reset it.
// Not thread-safe: its owner calls it under its own lock. Header only.
#pragma once

#include <algorithm>
#include <cstdint>

class CRetryBackOff {
 public:
  // The longest pause while the server sheds load.
  static constexpr uint64_t MAX_PAUSE_MS = 10000;

  explicit CRetryBackOff(uint64_t baseMs) : m_nBaseMs(baseMs) {}

  // After a failed attempt: the pause before the next one.
  uint64_t Failed(bool overloaded) {
    if (!overloaded || m_nBaseMs == 0) return m_nBaseMs;
    uint64_t pause = m_nBaseMs;
    for (uint32_t i = 0; i < m_nShedding && pause < MAX_PAUSE_MS; ++i) pause *= 2;
    if (pause < MAX_PAUSE_MS) ++m_nShedding;
    return std::max(m_nBaseMs, std::min(pause, MAX_PAUSE_MS));
  }
  // After an attempt that the server took.
  void Succeeded() { m_nShedding = 0; }

  uint64_t GetBaseMs() const { return m_nBaseMs; }
  void SetBaseMs(uint64_t baseMs) { m_nBaseMs = baseMs; }

 private:
  uint64_t m_nBaseMs;
  uint32_t m_nShedding = 0;  // answers of a shedding server in a row, as far as they grow the pause
};
