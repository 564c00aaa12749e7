#include "framework/CMemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "framework/CMTMemoryPool.h"
#include "framework/xCriticalSection.h"
#include "platform/WinTime.h"

namespace {

// 16 bytes: the free-list link takes bytes 4..11.
struct Node {
  uint32_t head;
  uint8_t middle[8];
  uint32_t tail;
};

typedef CMTMemoryPool<CMemoryPool<Node>, xCriticalSection> NodePool;

TEST(CMemoryPoolTest, ServesInitialBlocksThenGrowsByStep) {
  CMemoryPool<Node> pool(100, 8);
  std::vector<Node*> taken;
  for (int i = 0; i < 100; ++i) taken.push_back(pool.Alloc());
  EXPECT_EQ(pool.GetFreeCount(), 0u);
  taken.push_back(pool.Alloc());
  EXPECT_EQ(pool.GetFreeCount(), 7u);
  EXPECT_EQ(std::set<Node*>(taken.begin(), taken.end()).size(), taken.size());
  for (Node* node : taken) pool.Free(node);
  EXPECT_EQ(pool.GetFreeCount(), 108u);
}

TEST(CMemoryPoolTest, LastFreedIsFirstReusedWithContentsBesideTheLink) {
  CMemoryPool<Node> pool(2, 8);
  Node* first = pool.Alloc();
  Node* second = pool.Alloc();
  first->head = 0x11111111;
  first->tail = 0x22222222;
  std::memset(first->middle, 0x33, sizeof(first->middle));
  pool.Free(second);
  pool.Free(first);
  Node* again = pool.Alloc();
  ASSERT_EQ(again, first);
  EXPECT_EQ(again->head, 0x11111111u);
  EXPECT_EQ(again->tail, 0x22222222u);
  EXPECT_EQ(pool.Alloc(), second);
  pool.Free(again);
  pool.Free(second);
}

TEST(CMemoryPoolTest, DestructionDeletesOnlyFreeBlocks) {
  Node* kept;
  {
    CMemoryPool<Node> pool(4, 8);
    kept = pool.Alloc();
  }
  kept->head = 1;  // still the caller's (AddressSanitizer would object otherwise)
  kept->tail = 2;
  EXPECT_EQ(kept->head + kept->tail, 3u);
  ::operator delete(kept);
}

// Idle release: the last Alloc happens at 1000 ms, the Free at 1000 + delta.
TEST(CMTMemoryPoolTest, FreeReleasesIdleListStrictlyAfterThreeMinutes) {
  struct Case {
    int64_t delta;
    uint32_t freeAfter;  // blocks on the free list after the Free
  };
  const Case cases[] = {{180000, 2}, {180001, 0}, {-5, 2}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    std::atomic<int64_t> now{1000};
    platform::SetMonotonicClockForTests([&] { return static_cast<uint64_t>(now.load()); });
    {
      NodePool pool(3);
      Node* held = pool.Alloc();
      Node* freed = pool.Alloc();
      now = 1000 + c.delta;
      pool.Free(freed);
      EXPECT_EQ(pool.GetFreeCount(), c.freeAfter);
      held->head = 7;  // blocks held by callers are not affected
      pool.Free(held);
      now = 1000;
      Node* again = pool.Alloc();  // grows again by 8 after a release
      EXPECT_GE(pool.GetFreeCount(), 2u);
      pool.Free(again);
    }
    platform::SetMonotonicClockForTests(nullptr);
  }
}

// A burst leaves a long free list. ReleaseSurplus deletes, at most every
// 10 s, what lies beyond the initial count, and everything once the pool has
// not allocated for three minutes; blocks held by callers are not touched.
TEST(CMTMemoryPoolTest, ReleaseSurplusTrimsWhatABurstLeft) {
  std::atomic<int64_t> now{1000};
  platform::SetMonotonicClockForTests([&] { return static_cast<uint64_t>(now.load()); });
  {
    NodePool pool(3);
    std::vector<Node*> burst;
    for (int i = 0; i < 50; ++i) burst.push_back(pool.Alloc());
    Node* held = pool.Alloc();
    held->head = 0x5A5A5A5A;
    for (Node* node : burst) pool.Free(node);
    ASSERT_EQ(pool.GetFreeCount(), 50u);
    struct Step {
      int64_t at;         // ms since the last Alloc
      uint32_t released;  // blocks deleted by ReleaseSurplus
      uint32_t freeAfter;
    } steps[] = {
        {9999, 0, 50},     // not due yet
        {10000, 47, 3},    // back to the initial count
        {19999, 0, 3},     // at most every 10 s
        {180000, 0, 3},    // due, nothing beyond the initial count, not idle yet
        {180001, 0, 3},    // idle, but the last release was less than 10 s ago
        {190000, 3, 0},    // idle: everything goes
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.at);
      now = 1000 + step.at;
      EXPECT_EQ(pool.ReleaseSurplus(), step.released);
      EXPECT_EQ(pool.GetFreeCount(), step.freeAfter);
    }
    EXPECT_EQ(held->head, 0x5A5A5A5Au);
    pool.Free(held);
  }
  platform::SetMonotonicClockForTests(nullptr);
}

TEST(CMTMemoryPoolTest, ThreadsShareThePool) {
  NodePool pool(16);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &mismatches, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        Node* node = pool.Alloc();
        node->head = t;
        node->tail = i;
        if (node->head != t || node->tail != i) ++mismatches;
        pool.Free(node);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
