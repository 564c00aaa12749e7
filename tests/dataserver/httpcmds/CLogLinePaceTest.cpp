// The pace of log lines: within a second, lines are admitted while both
// their number and their bytes stay within the pace; the rest are counted,
// and each new second starts afresh.
#include "dataserver/httpcmds/CLogLinePace.h"

#include <gtest/gtest.h>

namespace {

TEST(CLogLinePaceTest, AdmitsLinesWhileTheirNumberAndBytesFit) {
  CLogLinePace pace(3, 100);
  struct Step {
    uint64_t nowMs;
    uint32_t bytes;
    bool admitted;
  };
  const Step steps[] = {
      {5000, 60, true},    // 60 of 100 bytes
      {5100, 50, false},   // 110: past the bytes
      {5200, 40, true},    // 100: just fits
      {5300, 0, true},     // the third line
      {5400, 0, false},    // a fourth: past the lines
      {5999, 1, false},
      {6000, 100, true},   // a new second
      {6001, 1, false},
      {7000, 101, false},  // longer than a whole second allows
      {7001, 30, true},
  };
  for (const Step& step : steps)
    EXPECT_EQ(pace.Admit(step.nowMs, step.bytes), step.admitted)
        << step.nowMs << " ms, " << step.bytes << " bytes";
  EXPECT_EQ(pace.TakeCounted(), 5u);
  EXPECT_EQ(pace.TakeCounted(), 0u);

  CLogLinePace counted(2);  // not weighed
  EXPECT_TRUE(counted.Admit(0, 1000000));
  EXPECT_TRUE(counted.Admit(0, 1000000));
  EXPECT_FALSE(counted.Admit(0, 0));
}

}  // namespace
