// The bytes that reply bodies held in memory (records rebuilt from MongoDB)
// may take at once, across the process: a body takes its bytes before it is
// built and gives them back when it is freed, after its client has read it
// or gone. A body that does not fit is not built, and its request is
// answered 503, so that many slow readers of large rebuilt days cannot take
// the machine's memory. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

class CReplyMemoryBudget {
 public:
  static constexpr size_t LIMIT = size_t{128} << 20;

  // False, and nothing taken, when `bytes` more would pass the limit.
  static bool Take(size_t bytes);
  static void Give(size_t bytes);
  static size_t GetInUse();
  // Another limit for tests; 0 restores LIMIT.
  static void SetLimitForTests(size_t bytes);

 private:
  static std::atomic<size_t> s_nInUse;
  static std::atomic<size_t> s_nLimit;
};
