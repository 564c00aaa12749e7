/*
 * Checks FormatLinePrefix, which writes the bracketed time and thread id that open each log line
 * into a buffer of kLinePrefixSize characters and returns how many it wrote. Each case compares
 * exactly those characters with the expected prefix.
 */
#include "framework/LinePrefix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LinePrefixTest, FieldsArePaddedToTheirWidthAndLongerWhenNeeded) {
  struct Case {
    SYSTEMTIME time;
    bool milliseconds;
    DWORD thread;
    const char* prefix;
  };
  // The fields of SYSTEMTIME are year, month, day of week, day, hour, minute, second and
  // milliseconds, and the day of week never shows. Fields are zero-padded to 4, 2, 3 and 5 digits
  // and widen when a value needs more: 65535 keeps five year digits and 4294967295 ten thread
  // digits. Without milliseconds, the " 042" part is dropped.
  const Case cases[] = {
      {{2019, 10, 4, 10, 8, 5, 9, 42}, true, 882, "[2019-10-10 08:05:09 042][00882] "},
      {{2019, 10, 4, 10, 8, 5, 9, 42}, false, 882, "[2019-10-10 08:05:09][00882] "},
      {{2026, 12, 6, 31, 23, 59, 59, 999}, true, 4194304, "[2026-12-31 23:59:59 999][4194304] "},
      {{987, 1, 0, 2, 0, 0, 0, 0}, true, 0, "[0987-01-02 00:00:00 000][00000] "},
      {{65535, 100, 0, 100, 100, 100, 100, 1000}, false, 4294967295u,
       "[65535-100-100 100:100:100][4294967295] "},
  };
  for (const Case& c : cases) {
    char out[kLinePrefixSize];
    const size_t length = FormatLinePrefix(out, c.time, c.milliseconds, c.thread);
    EXPECT_EQ(std::string(out, length), c.prefix);
  }
}

}  // namespace
