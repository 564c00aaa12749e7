// The pace of log lines that a flood could repeat without end (the lines of
// each request, the library's messages): up to a number of lines, and
// optionally of bytes, in each second are written as they come; beyond that
// they are only counted, and their owner sums the count in one line at most
// every 10 seconds, as the refused connections are. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

class CLogLinePace {
 public:
  // Requests whose lines are written each second, and the bytes those lines
  // may hold together (long paths make long lines).
  static constexpr uint32_t REQUESTS_PER_SECOND = 200;
  static constexpr uint32_t REQUEST_BYTES_PER_SECOND = 65536;
  // What a line takes in the file besides its variable text (time, thread
  // id, fixed words, line ends), about.
  static constexpr uint32_t LINE_BYTES = 80;

  // `bytesPerSecond` 0: lines are counted, not weighed.
  explicit CLogLinePace(uint32_t perSecond, uint32_t bytesPerSecond = 0)
      : m_nPerSecond(perSecond), m_nBytesPerSecond(bytesPerSecond) {}

  // True when a line (or the lines of one request) of `bytes` may be written
  // at `nowMs` (monotonic milliseconds); false when this second's lines or
  // bytes are spent, and the line is counted.
  bool Admit(uint64_t nowMs, uint32_t bytes = 0);
  // The lines counted since the last call, leaving none.
  uint64_t TakeCounted();
  uint32_t GetPerSecond() const { return m_nPerSecond; }
  uint32_t GetBytesPerSecond() const { return m_nBytesPerSecond; }

  // The pace of the lines of served requests, shared by the transport (its
  // own lines of a request, and the count) and the handlers.
  static CLogLinePace& ForRequests();

 private:
  const uint32_t m_nPerSecond;
  const uint32_t m_nBytesPerSecond;
  std::mutex m_lock;
  uint64_t m_nSecond = UINT64_MAX;  // the second whose lines are counted
  uint32_t m_nWritten = 0;          // lines admitted in that second
  uint64_t m_nBytes = 0;            // their bytes
  uint64_t m_nCounted = 0;          // lines not admitted since the last take
};
