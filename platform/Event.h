// A manual-reset event (stays signalled until Reset, releasing every wait) or
// an auto-reset event (the one wait it releases resets it), over a mutex and
// a condition variable; time-outs run on the steady clock. Nothing fails but
// a wait, which times out. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class Event {
 public:
  Event(bool manualReset, bool initialState);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when signalled within `milliseconds` (kWaitForever: no limit); false
  // after the time-out.
  bool Wait(uint32_t milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  const bool manualReset_;
  bool state_;
};

}  // namespace platform
