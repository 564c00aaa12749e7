// The rebuild queue's rules on one thread: whoever asked least lately goes
// first, a full queue makes room for an asker with fewer jobs waiting than
// the asker with most, and a job that cannot end by its deadline (by the
// run time of the jobs before it) is refused at once, or answered unrun
// when its turn comes too late.
#include "dataserver/httpcmds/CHttpWorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/MonotonicClock.h"
#include "tests/support/WaitFor.h"

namespace {

class CHttpWorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(queue_.Start()); }
  void TearDown() override {
    release_ = true;
    queue_.Stop();
  }

  // A job of `asker` that notes its name when it runs, or when it is
  // answered late; and apart, when it is displaced.
  CHttpWorkQueue::Job Noting(const std::string& asker, const std::string& name,
                             uint64_t deadlineMs = 0) {
    CHttpWorkQueue::Job job;
    job.asker = asker;
    job.deadlineMs = deadlineMs;
    job.run = [this, name] {
      Note(name);
      return true;
    };
    job.late = [this, name] { Note(name + " late"); };
    job.displaced = [this, name] {
      std::lock_guard<std::mutex> guard(lock_);
      displaced_.push_back(name);
    };
    return job;
  }
  // A job that holds the thread until released, 50 ms at least; its run
  // time counts.
  CHttpWorkQueue::Job Blocking() {
    CHttpWorkQueue::Job job;
    job.asker = "blocker";
    job.run = [this] {
      started_ = true;
      const auto least = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (!release_ || std::chrono::steady_clock::now() < least)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    return job;
  }
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    ran_.push_back(name);
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> guard(lock_);
    return ran_;
  }
  std::vector<std::string> Displaced() {
    std::lock_guard<std::mutex> guard(lock_);
    return displaced_;
  }

  CHttpWorkQueue queue_{1, 8};
  std::atomic<bool> started_{false};
  std::atomic<bool> release_{false};
  std::mutex lock_;
  std::vector<std::string> ran_;
  std::vector<std::string> displaced_;
};

TEST_F(CHttpWorkQueueTest, WhoeverAskedLeastGoesFirstAndEqualsInTurn) {
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  for (const char* name : {"a1", "a2", "a3"})
    ASSERT_EQ(queue_.Post(Noting("A", name)), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_EQ(queue_.Post(Noting("B", "b1")), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_EQ(queue_.Post(Noting("C", "c1")), CHttpWorkQueue::PostResult::kQueued);
  release_ = true;
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 5; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"b1", "c1", "a1", "a2", "a3"}));
}

TEST_F(CHttpWorkQueueTest, JobThatCannotEndByItsDeadlineIsNotRun) {
  // Nothing measured yet: a job that must wait is taken whatever its deadline.
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  ASSERT_EQ(queue_.Post(Noting("A", "unmeasured", GetMonotonicMs() + 1)),
            CHttpWorkQueue::PostResult::kQueued);
  release_ = true;  // the blocker's 50 ms or more become the estimate
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 1; }));
  EXPECT_EQ(Ran()[0], "unmeasured late");  // its turn came past its deadline

  release_ = false;
  started_ = false;
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  const uint64_t now = GetMonotonicMs();
  EXPECT_EQ(queue_.Post(Noting("A", "refused", now + 10)), CHttpWorkQueue::PostResult::kLate);
  ASSERT_EQ(queue_.Post(Noting("A", "in time", now + 60000)), CHttpWorkQueue::PostResult::kQueued);
  const uint64_t deadline = now + 400;
  ASSERT_EQ(queue_.Post(Noting("B", "too late", deadline)), CHttpWorkQueue::PostResult::kQueued);
  // Its turn comes when less than an estimate is left before its deadline.
  ASSERT_TRUE(WaitFor([&] { return GetMonotonicMs() > deadline; }));
  release_ = true;
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 3; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"unmeasured late", "too late late", "in time"}));

  // A job that finds the thread free runs, though the estimate is longer
  // than its time.
  ASSERT_TRUE(WaitFor([&] { return queue_.GetPending() == 0; }));
  ASSERT_EQ(queue_.Post(Noting("C", "free thread", GetMonotonicMs() + 1)),
            CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return Ran().size() == 4; }));
  EXPECT_EQ(Ran()[3], "free thread");
}

// A full queue, taken by one asker before any job was timed (or while the
// estimate was that of a faster server): a client that asks for one job is
// still taken, and before that asker's jobs.
TEST_F(CHttpWorkQueueTest, FullQueueOfOneAskerStillTakesAQuietAsker) {
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(queue_.Post(Noting("A", "a" + std::to_string(i), GetMonotonicMs() + 60000)),
              CHttpWorkQueue::PostResult::kQueued);
  EXPECT_EQ(queue_.Post(Noting("B", "b1", GetMonotonicMs() + 60000)),
            CHttpWorkQueue::PostResult::kQueued);
  release_ = true;
  ASSERT_TRUE(WaitFor([&] { return !Ran().empty(); }));
  EXPECT_EQ(Ran()[0], "b1");
}

// A full queue takes a job of an asker with fewer jobs waiting than the
// asker with most, in place of that asker's newest waiting job (answered at
// once); an asker with as many as the most is refused, and so is a job that
// could not end by its deadline, which displaces nothing. The fair order
// holds for the jobs taken.
TEST_F(CHttpWorkQueueTest, FullQueueMakesRoomFromTheAskerWithMostWaiting) {
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  release_ = true;  // its 50 ms or more become the estimate
  ASSERT_TRUE(WaitFor([&] { return queue_.GetPending() == 0; }));
  release_ = false;
  started_ = false;
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  const uint64_t later = GetMonotonicMs() + 60000;
  for (int i = 0; i < 8; ++i) {
    const bool a = i < 5;
    ASSERT_EQ(queue_.Post(Noting(a ? "A" : "B", (a ? "a" : "b") + std::to_string(a ? i : i - 5),
                                 later)),
              CHttpWorkQueue::PostResult::kQueued);
  }
  struct Step {
    const char* asker;
    const char* name;
    uint64_t deadlineMs;
    CHttpWorkQueue::PostResult result;
    const char* displaced;  // "": none
  };
  const Step steps[] = {
      {"A", "a5", later, CHttpWorkQueue::PostResult::kFull, ""},    // A holds most (5)
      {"B", "b3", later, CHttpWorkQueue::PostResult::kQueued, "a4"},  // 3 < 5
      {"B", "b4", later, CHttpWorkQueue::PostResult::kFull, ""},    // 4 and 4
      {"C", "c0", later, CHttpWorkQueue::PostResult::kQueued, "b3"},  // the newer of 4 and 4
      {"C", "c1", later, CHttpWorkQueue::PostResult::kQueued, "a3"},
      {"D", "d0", GetMonotonicMs() + 10, CHttpWorkQueue::PostResult::kLate, ""},
  };
  std::vector<std::string> displaced;
  for (const Step& step : steps) {
    EXPECT_EQ(queue_.Post(Noting(step.asker, step.name, step.deadlineMs)), step.result)
        << step.name;
    if (*step.displaced != '\0') displaced.push_back(step.displaced);
    EXPECT_EQ(Displaced(), displaced) << step.name;
  }
  release_ = true;
  ASSERT_TRUE(WaitFor([&] { return queue_.GetPending() == 0; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"c0", "c1", "b0", "b1", "b2", "a0", "a1", "a2"}));
}

// A full queue that holds an abandoned job makes room by dropping it: the
// newcomer is taken and no waiting job is displaced (the room is found
// after the abandoned are dropped, in the queue that is kept).
TEST_F(CHttpWorkQueueTest, FullQueueWithAnAbandonedJobDropsItAndDisplacesNone) {
  ASSERT_EQ(queue_.Post(Blocking()), CHttpWorkQueue::PostResult::kQueued);
  ASSERT_TRUE(WaitFor([&] { return started_.load(); }));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 8; ++i) {
    CHttpWorkQueue::Job job = Noting("A", "a" + std::to_string(i));
    if (i == 3) job.abandoned = [gone] { return gone->load(); };
    ASSERT_EQ(queue_.Post(std::move(job)), CHttpWorkQueue::PostResult::kQueued);
  }
  gone->store(true);
  EXPECT_EQ(queue_.Post(Noting("B", "b0")), CHttpWorkQueue::PostResult::kQueued);
  EXPECT_EQ(Displaced(), std::vector<std::string>{});
  release_ = true;
  ASSERT_TRUE(WaitFor([&] { return queue_.GetPending() == 0; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"b0", "a0", "a1", "a2", "a4", "a5", "a6", "a7"}));
}

}  // namespace
