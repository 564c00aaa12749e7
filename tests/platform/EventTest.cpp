// Events (manual and auto reset, time-outs), the named-event registry, thread
// ids and the thread's last error.
#include "platform/Event.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/NamedEvents.h"
#include "platform/ThreadId.h"
#include "tests/support/WaitFor.h"

namespace {

using platform::Event;
using platform::kWaitForever;
using platform::OpenNamedEvent;
using namespace std::chrono_literals;

TEST(EventTest, NamedEventsAreSharedByName) {
  auto first = OpenNamedEvent(L"Read_Gps_Finish", true, false);
  ASSERT_NE(first, nullptr);
  // Mode and initial state of a later open are ignored: the same object.
  auto second = OpenNamedEvent(L"Read_Gps_Finish", false, true);
  EXPECT_EQ(second, first);
  auto other = OpenNamedEvent(L"Write_Gps_Finsih", true, false);
  EXPECT_NE(other, first);

  EXPECT_FALSE(second->Wait(0));
  first->Set();
  // Manual reset: stays signalled for every wait, through either reference.
  EXPECT_TRUE(second->Wait(0));
  EXPECT_TRUE(first->Wait(0));
  EXPECT_FALSE(other->Wait(0));
  second->Reset();
  EXPECT_FALSE(first->Wait(0));

  // The event outlives every reference: a later open finds it, state and all.
  first->Set();
  first.reset();
  second.reset();
  auto again = OpenNamedEvent(L"Read_Gps_Finish", true, false);
  EXPECT_TRUE(again->Wait(0));
  again->Reset();

  // An empty name is no name: a new event each time.
  auto unnamed = OpenNamedEvent(L"", true, true);
  EXPECT_NE(unnamed, OpenNamedEvent(L"", true, true));
  EXPECT_TRUE(unnamed->Wait(0));
}

// A handle used to be the address of its object: after a close, the stale
// handle signalled whatever event was created next at that address. A kept
// reference keeps its own event alive, and no later event is driven by it.
TEST(EventTest, AKeptReferenceNeverDrivesALaterEvent) {
  auto kept = std::make_shared<Event>(true, false);
  std::weak_ptr<Event> watch = kept;
  {
    auto owner = kept;  // the owner lets go of its reference ...
  }
  std::vector<std::unique_ptr<Event>> later;
  for (int i = 0; i < 64; ++i) later.push_back(std::make_unique<Event>(true, false));
  kept->Set();  // ... and the kept reference still means the first event
  EXPECT_TRUE(kept->Wait(0));
  for (const auto& event : later) EXPECT_FALSE(event->Wait(0));
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(EventTest, AutoResetEventReleasesOneWait) {
  Event event(false, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(kWaitForever)) ++released;
    });
  }
  // One set releases one waiter and leaves the event reset.
  event.Set();
  EXPECT_TRUE(WaitFor([&] { return released.load() == 1; }));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_EQ(released.load(), 1);
  event.Set();
  EXPECT_TRUE(WaitFor([&] { return released.load() == 2; }));
  for (auto& waiter : waiters) waiter.join();
}

TEST(EventTest, ManualResetEventReleasesEveryWaiter) {
  Event event(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(kWaitForever)) ++released;
    });
  }
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, WaitTimesOutAfterItsTimeout) {
  Event event(true, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(30));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 30ms);
  EXPECT_LT(elapsed, 10s);  // a time-out, not an endless wait
}

TEST(EventTest, ThreadIdsAndLastErrorsBelongToTheirThread) {
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::syscall(SYS_gettid)));
  SetLastError(1234);
  DWORD otherId = 0;
  DWORD otherError = 1;
  std::thread other([&] {
    otherId = GetCurrentThreadId();
    otherError = GetLastError();
    SetLastError(77);
  });
  other.join();
  EXPECT_NE(otherId, GetCurrentThreadId());
  EXPECT_EQ(otherError, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
