// The pace of log lines that a flood could repeat without end (the lines of
// each request, the library's messages): up to a number of lines in each
// second are written as they come; beyond that they are only counted, and
// their owner sums the count in one line at most every 10 seconds, as the
// refused connections are. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

class CLogLinePace {
 public:
  // Requests whose lines are written each second.
  static constexpr uint32_t REQUESTS_PER_SECOND = 200;

  explicit CLogLinePace(uint32_t perSecond) : m_nPerSecond(perSecond) {}

  // True when a line may be written at `nowMs` (monotonic milliseconds);
  // false when this second's lines are spent, and the line is counted.
  bool Admit(uint64_t nowMs);
  // The lines counted since the last call, leaving none.
  uint64_t TakeCounted();
  uint32_t GetPerSecond() const { return m_nPerSecond; }

  // The pace of the lines of served requests, shared by the transport (its
  // own lines of a request, and the count) and the handlers.
  static CLogLinePace& ForRequests();

 private:
  const uint32_t m_nPerSecond;
  std::mutex m_lock;
  uint64_t m_nSecond = UINT64_MAX;  // the second whose lines are counted
  uint32_t m_nWritten = 0;          // lines admitted in that second
  uint64_t m_nCounted = 0;          // lines not admitted since the last take
};
