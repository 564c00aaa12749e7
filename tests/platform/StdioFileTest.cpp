// Pushing a stream's bytes to the disk and cutting a stream back.
#include "platform/StdioFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/WinPath.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFiles.h"

namespace {

TEST(StdioFileTest, FlushToDiskReportsAFullDevice) {
  TempDir dir("zorv-stdio-");
  const std::string path = dir.Path() + "/file";
  FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  std::fputs("written", file);
  // FlushToDisk returns true once the buffered bytes have reached the file.
  EXPECT_TRUE(platform::FlushToDisk(file));
  EXPECT_EQ(ReadFileText(path), "written");
  std::fclose(file);

  // Writes to /dev/full fail for lack of space, so the buffered "lost" cannot be written and
  // FlushToDisk reports false. A null stream also gives false.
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
  // In "a+b" mode every write goes to the end of the file. After "keep-cut" is cut to 4 bytes, the
  // position is 4 and "+more" continues from "keep".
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

// The lock is held by one open of a file at a time, and only while the path
// still names the file: one renamed away is not the path's file any more.
TEST(StdioFileTest, LockFileAtPathHoldsOnlyTheFileThePathStillNames) {
  TempDir dir("zorv-stdio-");
  const std::string path = dir.Path() + "/file";
  const std::wstring windows = platform::ToWindowsPath(path);
  // Two separate opens of one file: only one of them can hold the lock, and closing the first
  // frees it for the second.
  FILE* first = std::fopen(path.c_str(), "ab");
  FILE* second = std::fopen(path.c_str(), "ab");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(platform::LockFileAtPath(first, windows, false));
  EXPECT_FALSE(platform::LockFileAtPath(second, windows, false)) << "held by the first";
  std::fclose(first);
  EXPECT_TRUE(platform::LockFileAtPath(second, windows, false));
  std::fclose(second);

  FILE* moved = std::fopen(path.c_str(), "ab");
  ASSERT_NE(moved, nullptr);
  // After the rename the open stream still refers to its file, now at path.moved, while the
  // original path names nothing.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".moved").c_str()), 0);
  EXPECT_FALSE(platform::LockFileAtPath(moved, windows, true)) << "nothing at the path";
  // Creates a different, empty file at the original path and closes it at once.
  std::fclose(std::fopen(path.c_str(), "ab"));
  EXPECT_FALSE(platform::LockFileAtPath(moved, windows, true)) << "another file at the path";
  // Locking succeeds with the path that now names the stream's file.
  EXPECT_TRUE(platform::LockFileAtPath(moved, platform::ToWindowsPath(path + ".moved"), true));
  std::fclose(moved);
  EXPECT_FALSE(platform::LockFileAtPath(nullptr, windows, true));
}

}  // namespace
