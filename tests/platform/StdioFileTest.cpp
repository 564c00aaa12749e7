// Pushing a stream's bytes to the disk and cutting a stream back.
#include "platform/StdioFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace {

TEST(StdioFileTest, FlushToDiskReportsAFullDevice) {
  TempDir dir("zorv-stdio-");
  const std::string path = dir.Path() + "/file";
  FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  std::fputs("written", file);
  EXPECT_TRUE(platform::FlushToDisk(file));
  EXPECT_EQ(ReadFileText(path), "written");
  std::fclose(file);

  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  std::fputs("lost", full);
  EXPECT_FALSE(platform::FlushToDisk(full));
  std::fclose(full);
  EXPECT_FALSE(platform::FlushToDisk(nullptr));
}

TEST(StdioFileTest, TruncateFileCutsAnAppendingStreamAndItGoesOnAtTheNewEnd) {
  TempDir dir("zorv-stdio-");
  const std::string path = dir.Path() + "/file";
  FILE* file = std::fopen(path.c_str(), "a+b");
  ASSERT_NE(file, nullptr);
  std::fputs("keep-cut", file);
  EXPECT_TRUE(platform::TruncateFile(file, 4));
  EXPECT_EQ(std::ftell(file), 4);
  std::fputs("+more", file);
  std::fclose(file);
  EXPECT_EQ(ReadFileText(path), "keep+more");
  EXPECT_FALSE(platform::TruncateFile(nullptr, 0));
}

}  // namespace
