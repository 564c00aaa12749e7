// The local time zone (TZ) set for a test's scope and restored afterwards,
// with tzset() after each change so that the C library sees it. Header only.
#pragma once

#include <time.h>

#include "tests/support/ScopedEnv.h"

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : tz_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() {
    tz_.Restore();
    ::tzset();
  }

 private:
  ScopedEnv tz_;
};
