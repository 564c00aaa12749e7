// The pace of one repeated log line: events of one kind are counted, the
// first of a run is reported at once and the rest at most once per interval
// while the run goes on, each line with the count since the line before.
// Not thread-safe: its owner calls it under its own lock.
#pragma once

#include <cstdint>

class CCountedLogLine {
 public:
  explicit CCountedLogLine(uint64_t intervalMs) : m_nIntervalMs(intervalMs) {}

  // Counts n events at `now` (monotonic milliseconds). True when a line is
  // due: *count is then the number of events since the last line, and the
  // count starts again.
  bool Count(uint64_t n, uint64_t now, uint64_t* count) {
    m_nCounted += n;
    if (m_bRunning && now - m_nLineTick < m_nIntervalMs) return false;
    m_bRunning = true;
    m_nLineTick = now;
    *count = Take();
    return true;
  }
  // The events counted since the last line, leaving none.
  uint64_t Take() {
    const uint64_t counted = m_nCounted;
    m_nCounted = 0;
    return counted;
  }
  // The run is over: the next event is reported at once.
  void EndRun() { m_bRunning = false; }
  bool IsRunning() const { return m_bRunning; }

 private:
  uint64_t m_nIntervalMs;
  uint64_t m_nCounted = 0;
  uint64_t m_nLineTick = 0;
  bool m_bRunning = false;
};
