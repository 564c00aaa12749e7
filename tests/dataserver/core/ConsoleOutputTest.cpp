/*
 * Checks the console printer. Each printed line comes back with a stamp of the local time and the
 * calling thread's id in front of its unchanged text, however long the text is. Lines printed at
 * the same time by several threads reach standard output whole, and each thread's lines keep the
 * order in which it printed them. The fixture pins the local clock for each test so the stamp can
 * be predicted, and it releases the clock afterwards.
 */
#include "dataserver/core/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/StringHelpers.h"
#include "platform/BufferedOutput.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/TestFiles.h"

namespace {

class ConsoleOutputTest : public testing::Test {
 protected:
  ConsoleOutputTest() {
    // The fields are in SYSTEMTIME order (year, month, day of week, day, hour, minute, second,
    // milliseconds), so the stamp reads 2019-10-10 08:05:09 and the 42 ms never shows.
    platform::SetLocalTimeForTests(
        [](SYSTEMTIME* now) { *now = SYSTEMTIME{2019, 10, 4, 10, 8, 5, 9, 42}; });
  }
  // Releases the pinned clock so it does not carry over into other tests.
  ~ConsoleOutputTest() override { platform::SetLocalTimeForTests(nullptr); }

  static std::string Prefix() {
    return FormatStringA("[2019-10-10 08:05:09][%05u] ", GetCurrentThreadId());
  }
};

TEST_F(ConsoleOutputTest, LinesOfAnyLengthKeepTheirText) {
  ConsoleCapture console;
  const std::vector<std::string> texts = {"", "short\n", "100% sure\n", std::string(990, 'a'),
                                          std::string(1000, 'b'), std::string(20000, 'c')};
  for (const std::string& text : texts) ConsolePrintf("%s", text.c_str());
  const std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lines[i], Prefix() + texts[i]) << i;
}

// Without a test sink the lines go to descriptor 1 through the console's
// writer thread, each whole and those of one thread in order.
TEST_F(ConsoleOutputTest, LinesOfManyThreadsReachStandardOutputWholeAndInOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 500;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ConsolePrintf("thread %d line %d\n", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  platform::FlushBufferedOutputs();
  const std::string output = testing::internal::GetCapturedStdout();

  int next[kThreads] = {};
  for (const std::string& line : SplitLines(output)) {
    int thread = -1;
    int number = -1;
    const size_t text = line.find("] ");
    ASSERT_NE(text, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + text + 2, "thread %d line %d", &thread, &number), 2)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // Each thread's numbers must run 0, 1, 2 and so on, with no gap or repeat.
    EXPECT_EQ(number, next[thread]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

}  // namespace
