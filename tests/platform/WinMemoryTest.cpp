// Virtual memory: reserve, commit, decommit and release, and the failure
// switch for tests.
#include "platform/WinMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// The page size must match the native one. The allocation granularity must be 65536, as on
// Windows, and reservations are aligned to it.
TEST(WinMemoryTest, ReserveCommitDecommitRelease) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  const size_t page = info.dwPageSize;

  char* base = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % info.dwAllocationGranularity, 0u);

  // A commit inside the reservation returns the start of its first page.
  char* committed = static_cast<char*>(VirtualAlloc(base + page + 10, 2 * page, MEM_COMMIT, PAGE_READWRITE));
  // The commit starts 10 bytes into page 1 and is 2 pages long, so it ends 10 bytes into page 3.
  // Pages 1 to 3 are therefore committed, and the returned address is rounded down to the start of
  // page 1.
  ASSERT_EQ(committed, base + page);
  std::memset(committed, 0x5A, 3 * page);  // rounded up to three pages
  EXPECT_EQ(committed[3 * page - 1], 0x5A);

  // Decommitted pages come back zero-filled.
  ASSERT_TRUE(VirtualFree(committed, page, MEM_DECOMMIT));
  // Committing the decommitted page again returns its start. Its contents are checked right after.
  ASSERT_EQ(VirtualAlloc(committed, page, MEM_COMMIT, PAGE_READWRITE), committed);
  EXPECT_EQ(committed[0], 0);
  EXPECT_EQ(committed[page], 0x5A);  // the next page kept its contents

  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  SetLastError(ERROR_SUCCESS);
  // After the release the base no longer names a reservation. A second release fails with
  // ERROR_INVALID_ADDRESS instead of succeeding again.
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(WinMemoryTest, RejectsCommitsAndReleasesOutsideAReservation) {
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  SetLastError(ERROR_SUCCESS);
  // 60000 plus 10000 is 70000, which runs past the 65536-byte reservation. The whole commit is
  // refused and nothing is committed.
  EXPECT_EQ(VirtualAlloc(base + 60000, 10000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualFree(base, 4096, MEM_RELEASE));  // release takes size 0
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A release must name the base of the reservation; an address inside it is refused.
  EXPECT_FALSE(VirtualFree(base + 4096, 0, MEM_RELEASE));
  // A reservation of zero bytes is refused.
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, 0x40), nullptr);  // unsupported protection
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(WinMemoryTest, CommitWithoutAddressReservesToo) {
  char* both = static_cast<char*>(VirtualAlloc(nullptr, 10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(both, nullptr);
  both[9999] = 1;
  // MEM_COMMIT alone with no address reserves and commits at once. The memory is writable straight
  // away.
  char* commitOnly = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(commitOnly, nullptr);
  commitOnly[0] = 1;
  // Size 0 at the base decommits the whole reservation.
  EXPECT_TRUE(VirtualFree(both, 0, MEM_DECOMMIT));
  // Decommitting leaves the reservation in place, so it can still be released.
  EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(commitOnly, 0, MEM_RELEASE));
}

TEST(WinMemoryTest, FailureSwitchMakesAllocationsFail) {
  // Only EXPECT checks run while the switch is on. The test cannot return before it is switched
  // off, and later allocations are not affected.
  platform::SetVirtualAllocFailureForTests(true);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  platform::SetVirtualAllocFailureForTests(false);
  void* region = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

TEST(WinMemoryDeathTest, DecommittedPagesCannotBeTouched) {
  // The threadsafe style runs the test again in a child process for the death check. The parent
  // keeps going and releases the region.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  // Only the first 4096 bytes are decommitted. The write to base must crash, and the empty pattern
  // accepts any output.
  ASSERT_TRUE(VirtualFree(base, 4096, MEM_DECOMMIT));
  EXPECT_DEATH({ *static_cast<volatile char*>(base) = 1; }, "");
  VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace
