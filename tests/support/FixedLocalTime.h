// The local time of the code under test (GetLocalTime, and so xDateTime::Now
// and the console prefix) held at a value the test sets, so that time stamps
// written into documents and files can be compared exactly. Restores the
// real clock when destroyed. Header only; Set and the clock are thread-safe.
#pragma once

#include <mutex>

#include "platform/WinTime.h"
#include "platform/WinTypes.h"

class FixedLocalTime {
 public:
  explicit FixedLocalTime(const SYSTEMTIME& now) : now_(now) {
    platform::SetLocalTimeForTests([this](SYSTEMTIME* time) {
      std::lock_guard<std::mutex> guard(mutex_);
      *time = now_;
    });
  }
  ~FixedLocalTime() { platform::SetLocalTimeForTests(nullptr); }
  FixedLocalTime(const FixedLocalTime&) = delete;
  FixedLocalTime& operator=(const FixedLocalTime&) = delete;

  void Set(const SYSTEMTIME& now) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = now;
  }

 private:
  std::mutex mutex_;
  SYSTEMTIME now_;
};
