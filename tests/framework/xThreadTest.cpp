/*
 * Checks the worker thread base class and its helpers by running real threads and watching atomics
 * shared with the test. TestThread counts its runs and calls a body supplied per test, so a case
 * can hold the worker in a loop or a sleep, or let it return at once. Several cases replace the
 * monotonic clock through platform::SetMonotonicClockForTests to see whether a sleeping worker
 * reads it, and clear it with a null before checking results. The lock guard and critical section
 * are checked with plain std::thread workers, and the last case checks GetMonotonicMs against both
 * the injected and the real clock.
 */
#include "framework/xThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"
#include "framework/xCriticalSection.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// A worker whose body is given by the test.
class TestThread : public xThread {
 public:
  explicit TestThread(std::function<void(TestThread&)> body = {}) : m_body(std::move(body)) {}
  // Counts the run before calling the body, so runs shows that the thread started even when the
  // body blocks or there is none.
  void Execute() override {
    ++runs;
    if (m_body) m_body(*this);
  }
  // Atomic because the worker writes it while the test thread reads it.
  std::atomic<int> runs{0};

 private:
  std::function<void(TestThread&)> m_body;
};

// A thread that was never started counts as stopping and has no id, and Wait must not block on a
// thread that does not exist; the one-second bound only catches a hang.
TEST(xThreadTest, WaitOnNeverStartedThreadReturnsAtOnce) {
  TestThread thread;
  EXPECT_TRUE(thread.IsStopping());
  EXPECT_EQ(thread.GetThreadId(), 0u);
  const auto start = std::chrono::steady_clock::now();
  thread.Wait(INFINITE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(thread.runs, 0);
}

TEST(xThreadTest, ExecuteReturningByItselfLeavesStopFlagSet) {
  std::atomic<DWORD> idInBody{0};
  // The body returns at once, so the worker ends without Stop; the test then sees that the end of
  // Execute sets the stop flag by itself and clears the published id.
  TestThread thread([&](TestThread& self) { idInBody = GetCurrentThreadId(); });
  thread.Start();
  ASSERT_TRUE(WaitFor([&] { return thread.IsStopping(); }));
  thread.Wait(INFINITE);
  EXPECT_EQ(thread.runs, 1);
  EXPECT_NE(idInBody, 0u);
  // The id is zeroed once the thread has ended, while the body still saw its own real id.
  EXPECT_EQ(thread.GetThreadId(), 0u);
  // The handle is gone, so a further Wait returns at once.
  const auto start = std::chrono::steady_clock::now();
  thread.Wait(INFINITE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(xThreadTest, StartPublishesThreadIdAndHeartbeat) {
  std::atomic<bool> release{false};
  std::atomic<DWORD> idInBody{0};
  TestThread thread([&](TestThread& self) {
    idInBody = GetCurrentThreadId();
    while (!release && !self.IsStopping()) std::this_thread::sleep_for(1ms);
  });
  thread.Start();
  // Read right after Start returns, with no wait, so Start must publish the new thread's id before
  // it returns.
  const DWORD id = thread.GetThreadId();
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  ASSERT_TRUE(WaitFor([&] { return idInBody != 0; }));
  EXPECT_EQ(idInBody, id);
  EXPECT_FALSE(thread.IsStopping());
  // Ends the body's loop so the following Wait returns.
  release = true;
  thread.Wait(INFINITE);
}

TEST(xThreadTest, SleepsOnStoppedThreadReturnAtOnce) {
  TestThread thread;  // idle: stop flag set
  const auto start = std::chrono::steady_clock::now();
  // On a running thread each call would block for a minute; on a stopped one both must come back
  // inside the one-second bound.
  thread.SleepMs(60000);
  thread.SleepSeconds(60);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(xThreadTest, SleepSecondsEndsSoonAfterStop) {
  std::atomic<bool> sleeping{false};
  std::chrono::steady_clock::time_point woke;
  TestThread thread([&](TestThread& self) {
    sleeping = true;
    self.SleepSeconds(60);
    woke = std::chrono::steady_clock::now();
  });
  thread.Start();
  ASSERT_TRUE(WaitFor([&] { return sleeping.load(); }));
  // Taken before Stop, so woke - stopped measures how long the 60-second sleep ran on after the
  // stop.
  const auto stopped = std::chrono::steady_clock::now();
  thread.Stop();
  ASSERT_TRUE(WaitFor([&] { return thread.GetThreadId() == 0; }));
  // woke is a plain variable and is read only after Wait, which ends once the worker has written
  // it.
  thread.Wait(INFINITE);
  EXPECT_LT(woke - stopped, 1s);
}

// An idle worker costs nothing: its sleep waits to be woken instead of
// looking at the clock and its stop flag every few milliseconds, and Stop
// wakes it.
TEST(xThreadTest, LongSleepWaitsWithoutPollingUntilStopWakesIt) {
  std::atomic<int> reads{0};
  // Counts every read of the clock; since this clock never moves, a sleep that polled would keep
  // reading it for as long as it slept.
  platform::SetMonotonicClockForTests([&] {
    ++reads;
    return uint64_t{1000};  // time stands still: only Stop can end the sleep
  });
  std::atomic<bool> sleeping{false};
  std::atomic<bool> woke{false};
  TestThread thread([&](TestThread& self) {
    sleeping = true;
    self.SleepSeconds(60);
    woke = true;
  });
  thread.Start();
  EXPECT_TRUE(WaitFor([&] { return sleeping.load(); }));
  std::this_thread::sleep_for(100ms);  // into its wait
  // Sampling the count only here leaves out the reads made by Start and by the start of the sleep.
  const int asleep = reads;
  std::this_thread::sleep_for(200ms);  // a poll every 20 ms would read the clock 10 times
  const int idle = reads - asleep;
  thread.Stop();
  const bool ended = WaitFor([&] { return woke.load(); });
  thread.Wait(INFINITE);
  // Cleared before the expectations, so a failing check cannot leave the frozen clock in place for
  // later tests.
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_EQ(idle, 0);
  EXPECT_TRUE(ended);
}

TEST(xThreadTest, SleepMsEndsWhenTimeHasPassed) {
  // A test clock that jumps ahead makes the sleep end after one 20 ms step.
  std::atomic<uint64_t> now{1000};
  // fetch_add returns the old value and adds 500, so reads give 1000, 1500, 2000 and so on: the
  // 1000 ms sleep sees its time pass after a few reads, however little real time went by.
  platform::SetMonotonicClockForTests([&] { return now.fetch_add(500); });
  std::atomic<bool> done{false};
  TestThread thread([&](TestThread& self) {
    self.SleepMs(1000);
    done = true;
  });
  thread.Start();
  const bool finished = WaitFor([&] { return done.load(); });
  // StopAndWait also covers a run where done never came, so the worker does not outlive the test's
  // locals.
  thread.StopAndWait();
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_TRUE(finished);
}

TEST(xThreadTest, StartAfterFinishRunsAgain) {
  TestThread thread;
  for (int run = 1; run <= 2; ++run) {
    thread.Start();
    thread.Wait(INFINITE);
    EXPECT_EQ(thread.runs, run);
    EXPECT_TRUE(thread.IsStopping());
    EXPECT_EQ(thread.GetThreadId(), 0u);
  }
  // Restarting as soon as the stop flag shows the end, without Wait.
  for (int run = 3; run <= 20; ++run) {
    // Each Start may come while the previous run is still finishing after it set the stop flag;
    // eighteen quick restarts give that overlap a chance to show.
    thread.Start();
    ASSERT_TRUE(WaitFor([&] { return thread.runs == run && thread.IsStopping(); }));
  }
  // Waits on the last run before checking the count and the id.
  thread.Wait(INFINITE);
  EXPECT_EQ(thread.runs, 20);
  EXPECT_EQ(thread.GetThreadId(), 0u);
}

TEST(xThreadTest, StopAndWaitEndsLoopingWorker) {
  std::atomic<int> loops{0};
  TestThread thread([&](TestThread& self) {
    // The loop ends only through the stop flag, and SleepMs returns at once on a stopped thread,
    // so StopAndWait has to set the flag and then join.
    while (!self.IsStopping()) {
      ++loops;
      self.SleepMs(20);
    }
  });
  thread.Start();
  ASSERT_TRUE(WaitFor([&] { return loops > 0; }));
  thread.StopAndWait();
  EXPECT_TRUE(thread.IsStopping());
  EXPECT_EQ(thread.GetThreadId(), 0u);
}

// Receives the user pointer given to SetCallback; the thread pointer is not needed here.
void CountingCallback(xThread* thread, void* user) {
  static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

TEST(xThreadTest, BaseExecuteRunsCallback) {
  std::atomic<int> calls{0};
  xThread thread;
  // The base class has no body of its own and runs the callback once per Start, so calls must be
  // exactly 1 after Wait.
  thread.SetCallback(&CountingCallback, &calls);
  thread.Start();
  thread.Wait(INFINITE);
  EXPECT_EQ(calls, 1);
}

// A worker that records its hooks and its destruction.
class SelfDeletingThread : public xThread {
 public:
  // The results are held through pointers because a self-deleting object may be gone before the
  // test reads them; the counters live in the test's scope instead.
  SelfDeletingThread(std::atomic<int>* hooks, std::atomic<bool>* destroyed, bool keep)
      : m_hooks(hooks), m_destroyed(destroyed), m_keep(keep) {}
  ~SelfDeletingThread() override { *m_destroyed = true; }
  void OnExecuteEnd() override { ++*m_hooks; }
  void OnThreadEnd() override { ++*m_hooks; }
  // Returning true keeps the object alive even with auto-delete on, which the second case needs
  // because that object lives on the stack.
  bool IsKeepObject() override { return m_keep; }

 private:
  std::atomic<int>* m_hooks;
  std::atomic<bool>* m_destroyed;
  bool m_keep;
};

TEST(xThreadTest, AutoDeleteThreadDeletesItselfUnlessKept) {
  {
    std::atomic<int> hooks{0};
    std::atomic<bool> destroyed{false};
    auto* thread = new SelfDeletingThread(&hooks, &destroyed, false);
    thread->SetAutoDelete(1);
    EXPECT_EQ(thread->IsAutoDelete(), 1);
    thread->Start();  // the object belongs to its thread from here on
    // From here on only the atomics are read, never thread, since the worker deletes it.
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
    // Two hook calls are expected in all, one for each overridden hook.
    EXPECT_EQ(hooks, 2);
  }
  {
    std::atomic<int> hooks{0};
    std::atomic<bool> destroyed{false};
    SelfDeletingThread thread(&hooks, &destroyed, true);
    thread.SetAutoDelete(1);
    thread.Start();
    thread.Wait(INFINITE);
    EXPECT_EQ(hooks, 2);
    // Kept: the hooks still ran, but the destructor runs only when the object leaves this scope.
    EXPECT_FALSE(destroyed);
  }
}

TEST(xAutoLockTest, NullLockDoesNothing) {
  // A guard with no section must accept Lock and Unlock without touching anything.
  xAutoLock guard(nullptr);
  guard.Unlock();
  guard.Lock();
  guard.Unlock();
}

TEST(xAutoLockTest, UnlockThenDestructorLeavesOnce) {
  xCriticalSection section;
  section.Enter();  // held once by this thread beside the guard
  {
    xAutoLock guard(&section);
    guard.Unlock();
    guard.Lock();  // detached: does nothing
  }
  // Still held once: another thread gets in only after the last Leave.
  std::atomic<bool> released{false};
  std::atomic<bool> enteredEarly{false};
  std::atomic<bool> entered{false};
  // The other thread blocks in Enter while the test still holds the section; released is set
  // before the last Leave, so enteredEarly is true only if it got in while the section was held.
  std::thread other([&] {
    section.Enter();
    enteredEarly = !released;
    entered = true;
    section.Leave();
  });
  // Expects no entry within 100 ms, which shows that the guard's destructor did not leave the
  // section a second time.
  EXPECT_FALSE(WaitFor([&] { return entered.load(); }, 100ms));
  released = true;
  section.Leave();
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(enteredEarly);
}

TEST(xAutoLockTest, GuardExcludesOtherThreads) {
  xCriticalSection section;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // counter is a plain int; if two threads ever held the section together an increment could be
    // lost and the total would fall short of 4 × 10000 = 40000.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        xAutoLock guard(&section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(MonotonicClockTest, ReadsTheInjectedClock) {
  // GetMonotonicMs must return exactly what the injected clock gives.
  platform::SetMonotonicClockForTests([] { return uint64_t{123456}; });
  const uint64_t value = GetMonotonicMs();
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_EQ(value, 123456u);
  // After the clear the real clock is read twice and must not go backwards.
  const uint64_t first = GetMonotonicMs();
  EXPECT_LE(first, GetMonotonicMs());
}

}  // namespace
