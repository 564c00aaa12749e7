// A Windows-style event: manual-reset (stays signalled until reset) or
// auto-reset (the wait it releases resets it). Built on a mutex and a
// condition variable; deadlines are measured on the steady clock.
// Thread-safe; shared by every handle opened on it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

class Event {
 public:
  Event(bool manualReset, bool initialState, std::wstring name);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();

  // WAIT_OBJECT_0 when signalled within `milliseconds` (INFINITE: no limit),
  // else WAIT_TIMEOUT.
  DWORD Wait(DWORD milliseconds);

  const std::wstring& name() const { return name_; }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  const bool manualReset_;
  bool state_;
  const std::wstring name_;
};

}  // namespace platform
