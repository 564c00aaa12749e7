#include "platform/BufferedOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

namespace {

// Chunks of 1 KiB, three of them: the ring wraps every few lines and
// appenders keep waiting for room.
constexpr size_t kChunk = 1024;
constexpr size_t kChunks = 3;

TEST(BufferedOutputTest, LinesOfEachThreadArriveOnceAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  TempDir dir("zorv-output-");
  const std::string path = dir.Path() + "/lines.txt";
  {
    platform::BufferedOutput output(kChunk, kChunks);
    output.SetTarget(std::fopen(path.c_str(), "w"), true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&output, t] {
        for (int i = 0; i < kLines; ++i) {
          // Now and then a line larger than a chunk, written by its caller.
          const std::string fill(t == 0 && i % 500 == 0 ? 2 * kChunk : 10, 'x');
          const std::string line = std::to_string(t) + " " + std::to_string(i) + " " + fill + "\n";
          EXPECT_TRUE(output.Append(line.data(), line.size()));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }  // a clean stop: what is buffered is written out

  std::map<int, int> next;  // thread -> the number its next line must carry
  size_t count = 0;
  for (const std::string& line : SplitLines(ReadFileText(path))) {
    int thread = -1;
    int number = -1;
    char fill[2 * kChunk + 1] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %2048s", &thread, &number, fill), 3) << line;
    ASSERT_EQ(std::string(fill).find_first_not_of('x'), std::string::npos) << line;
    ASSERT_EQ(number, next[thread]) << "thread " << thread;
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// The journal gets console lines soon after they are written, not when a
// buffer happens to fill or the process ends.
TEST(BufferedOutputTest, TheWriterWritesWithoutBeingAsked) {
  TempDir dir("zorv-output-");
  const std::string path = dir.Path() + "/line.txt";
  platform::BufferedOutput output;
  output.SetTarget(std::fopen(path.c_str(), "w"), true);
  for (const char* line : {"first\n", "second\n"}) {
    ASSERT_TRUE(output.Append(line, std::strlen(line)));
    // Read directly: ReadFileText would flush.
    EXPECT_TRUE(WaitFor([&] {
      std::ifstream file(path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      return text.find(line) != std::string::npos;
    }));
  }
}

TEST(BufferedOutputTest, EachTargetGetsTheBytesAppendedWhileItWasSet) {
  TempDir dir("zorv-output-");
  const std::string second = dir.Path() + "/second.txt";
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    platform::BufferedOutput output(kChunk, kChunks);
    EXPECT_FALSE(output.Append("lost\n", 5)) << "no target yet";
    output.SetTarget(fdopen(ends[1], "w"), true);
    const std::string first = "first " + std::string(3 * kChunk, 'a') + "\n";
    EXPECT_TRUE(output.Append(first.data(), first.size()));
    EXPECT_TRUE(output.Append("end of first\n", 13));
    output.SetTarget(std::fopen(second.c_str(), "w"), true);
    EXPECT_TRUE(output.Append("second\n", 7));

    // The pipe ends (its writer was closed) once its bytes are written.
    std::string piped;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof(buffer))) != 0;) {
      ASSERT_GT(n, 0);
      piped.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    EXPECT_EQ(piped, first + "end of first\n");

    output.SetTarget(nullptr, false);
    EXPECT_FALSE(output.Append("lost\n", 5)) << "no target any more";
  }
  EXPECT_EQ(ReadFileText(second), "second\n");
}

}  // namespace
