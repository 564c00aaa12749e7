// Reserved address space: commit, decommit, release and the failure switch.
#include "platform/PageMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace {

TEST(PageMemoryTest, CommitDecommitAndRelease) {
  const size_t page = platform::PageSize();
  // PageSize must equal the system page size reported by sysconf.
  EXPECT_EQ(page, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  char* base = static_cast<char*>(platform::ReserveMemory(16 * page));
  ASSERT_NE(base, nullptr);

  // A commit covers every page that the range touches.
  ASSERT_TRUE(platform::CommitMemory(base + page + 10, 2 * page));
  std::memset(base + page, 0x5A, 3 * page);
  EXPECT_EQ(base[4 * page - 1], 0x5A);

  // Decommitted pages come back zero-filled; the next page keeps its bytes.
  ASSERT_TRUE(platform::DecommitMemory(base + page, page));
  ASSERT_TRUE(platform::CommitMemory(base + page, page));
  // base[page] held 0x5A before the decommit, while base[2*page] lies in page 2, which was left
  // alone.
  EXPECT_EQ(base[page], 0);
  EXPECT_EQ(base[2 * page], 0x5A);

  // A zero-sized reservation gives nullptr.
  EXPECT_EQ(platform::ReserveMemory(0), nullptr);
  platform::ReleaseMemory(base, 16 * page);
}

TEST(PageMemoryTest, FailureSwitchMakesReservationsAndCommitsFail) {
  const size_t page = platform::PageSize();
  char* base = static_cast<char*>(platform::ReserveMemory(page));
  ASSERT_NE(base, nullptr);
  // The switch is process-wide, so it is turned off again before the test ends. While it is on,
  // even a commit inside an earlier reservation fails.
  platform::SetMemoryFailureForTests(true);
  EXPECT_EQ(platform::ReserveMemory(page), nullptr);
  EXPECT_FALSE(platform::CommitMemory(base, page));
  platform::SetMemoryFailureForTests(false);
  EXPECT_TRUE(platform::CommitMemory(base, page));
  platform::ReleaseMemory(base, page);
}

TEST(PageMemoryDeathTest, DecommittedPagesCannotBeTouched) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test program
  // instead of a plain fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = platform::PageSize();
  char* base = static_cast<char*>(platform::ReserveMemory(4 * page));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(platform::CommitMemory(base, 4 * page));
  ASSERT_TRUE(platform::DecommitMemory(base, page));
  // The empty pattern matches any output, so only the child's death is checked.
  EXPECT_DEATH({ *static_cast<volatile char*>(base) = 1; }, "");
  platform::ReleaseMemory(base, 4 * page);
}

}  // namespace
