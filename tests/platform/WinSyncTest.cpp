// Events (named and unnamed, manual and auto reset), handles, critical
// sections, thread ids and the thread's last error.
#include "platform/WinSync.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/WinFile.h"

namespace {

TEST(WinSyncTest, SecondCreateOfANameOpensTheSameEvent) {
  // The last error is set to a non-zero value first, so the check below proves that a create which
  // makes a new event clears it to ERROR_SUCCESS.
  SetLastError(ERROR_ALREADY_EXISTS);
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"Read_Gps_Finish");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Reset mode and initial state of the second create are ignored.
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, L"Read_Gps_Finish");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A different name gets its own event, so setting the first name's event must leave this one
  // unsignalled below.
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, L"Write_Gps_Finsih");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // The event was created unsignalled, so a zero time-out wait returns at once with WAIT_TIMEOUT
  // instead of blocking.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(first));
  // Manual reset: stays signalled for every wait, through either handle.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  // The reset goes through the second handle and is seen through the first, so both handles refer
  // to one shared event.
  ASSERT_TRUE(ResetEvent(second));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

  // The event lives while one handle is open ...
  ASSERT_TRUE(SetEvent(first));
  ASSERT_TRUE(CloseHandle(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(second));
  // ... and a create after the last close makes a new one.
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"Read_Gps_Finish");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  CloseHandle(other);
}

TEST(WinSyncTest, AutoResetEventReleasesOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  // The initial state is signalled: the first wait consumes it, and the second finds nothing left
  // and times out.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  // Two waiters block on the one event, and each set must release exactly one of them, so
  // `released` counts the sets that reached a waiter.
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++released;
    });
  }
  // Polls with yield until `count` waiters are released or ten seconds pass, then returns the
  // count it saw, so a lost release fails by value instead of hanging the test.
  auto waitFor = [&](int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return released.load();
  };
  // One set releases one waiter and leaves the event reset.
  SetEvent(event);
  EXPECT_EQ(waitFor(1), 1);
  // The released waiter consumed the signal, so this poll times out and cannot take the second set
  // from the waiter that is still blocked.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(released.load(), 1);
  SetEvent(event);
  EXPECT_EQ(waitFor(2), 2);
  for (auto& waiter : waiters) waiter.join();
  CloseHandle(event);
}

TEST(WinSyncTest, WaitEndsWhenAnotherThreadSignals) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The setter may run before or after the main thread starts waiting; either order must end the
  // wait with WAIT_OBJECT_0, because a manual-reset event stays set.
  std::thread setter([event] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST(WinSyncTest, WaitTimesOutAfterItsTimeout) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The wait must not return before its 30 ms time-out has passed.
  EXPECT_GE(elapsed, std::chrono::milliseconds(30));
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // a time-out, not an endless wait
  CloseHandle(event);
}

// Every case must fail in each call: a null handle, INVALID_HANDLE_VALUE, a handle already closed,
// and a pointer to memory that was never a handle.
TEST(WinSyncTest, BadHandlesAreRejected) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // After this close, `event` holds a closed handle, which is the closed case below.
  ASSERT_TRUE(CloseHandle(event));
  struct Case {
    const char* what;
    HANDLE handle;
  };
  int notAHandle = 0;
  for (const Case& c : {Case{"null", nullptr}, Case{"invalid", INVALID_HANDLE_VALUE},
                        Case{"closed", event}, Case{"foreign", &notAHandle}}) {
    // The last error is cleared first, so the ERROR_INVALID_HANDLE checked below must come from
    // CloseHandle itself.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(c.handle)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED) << c.what;
    EXPECT_FALSE(SetEvent(c.handle)) << c.what;
    EXPECT_FALSE(ResetEvent(c.handle)) << c.what;
  }
}

// A search handle and an event are separate kinds: FindClose rejects the event,
// WaitForSingleObject rejects the search handle, and each one closes only through its own call.
TEST(WinSyncTest, FindHandlesCloseOnlyWithFindClose) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(L"Z:\\*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(FindClose(event));
  EXPECT_EQ(WaitForSingleObject(search, 0), WAIT_FAILED);
  EXPECT_TRUE(FindClose(search));
  EXPECT_TRUE(CloseHandle(event));
}

TEST(WinSyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  // SetCriticalSectionSpinCount returns the previous spin count, which is the 4000 given at
  // initialisation.
  EXPECT_EQ(SetCriticalSectionSpinCount(&section, 100), 4000u);
  // A recursive section needs as many leaves as enters, and the two leaves below release it fully
  // so the threads can take it.
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // the same thread enters again
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);

  long counter = 0;
  std::vector<std::thread> threads;
  // Four threads each add 10000 under the section; without mutual exclusion, lost increments would
  // leave the total below 4 × 10000 = 40000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&section);
}

TEST(WinSyncTest, ThreadIdsAndLastErrorsBelongToTheirThread) {
  // Thread and process ids are the kernel's tid and pid, cast to DWORD.
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::syscall(SYS_gettid)));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  // This is set on the main thread before the other thread starts, so the other thread reading
  // ERROR_SUCCESS shows that the last error is per thread.
  SetLastError(1234);
  DWORD otherId = 0;
  // These start at values the thread must overwrite, so the checks below fail if the thread never
  // ran.
  DWORD otherError = 1;
  std::thread other([&] {
    otherId = GetCurrentThreadId();
    otherError = GetLastError();
    SetLastError(77);
  });
  other.join();
  EXPECT_NE(otherId, GetCurrentThreadId());
  EXPECT_EQ(otherError, ERROR_SUCCESS);
  // The other thread's SetLastError(77) must not reach this thread's 1234.
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
