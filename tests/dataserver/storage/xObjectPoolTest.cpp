// The pool of whole objects: first-in first-out reuse, give-backs of objects
// it did not hand out, and ownership of every object it created.
#include "dataserver/storage/xObjectPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// alive counts live instances, so the tests can tell whether the pool made new objects or deleted
// any.
struct Counted {
  Counted() { ++alive; }
  ~Counted() { --alive; }
  static int alive;
};
int Counted::alive = 0;

TEST(xObjectPoolTest, HandsBackTheObjectGivenBackLongestAgo) {
  xObjectPool<Counted> pool;
  Counted* a = pool.Get();
  Counted* b = pool.Get();
  Counted* c = pool.Get();
  // The free queue is now a, b, c in that order; Release(a) below puts a behind c, so the Gets
  // after it return c, then a.
  pool.ReleaseAll({a, b, c});
  EXPECT_EQ(pool.Get(), a);
  EXPECT_EQ(pool.Get(), b);
  pool.Release(a);
  EXPECT_EQ(pool.Get(), c);
  EXPECT_EQ(pool.Get(), a);
  EXPECT_EQ(Counted::alive, 3) << "nothing new was made";
}

TEST(xObjectPoolTest, GiveBackOfAForeignOrReturnedObjectChangesNothing) {
  xObjectPool<Counted> pool;
  Counted foreign;
  Counted* a = pool.Get();
  pool.Release(&foreign);
  pool.Release(nullptr);
  EXPECT_EQ(pool.FreeCount(), 0u);
  pool.Release(a);
  // a is already free and the others were never handed out, so nothing is added and the free count
  // stays 1.
  pool.ReleaseAll({a, &foreign, nullptr});
  EXPECT_EQ(pool.FreeCount(), 1u);
  EXPECT_EQ(pool.HandedOutCount(), 0u);
  EXPECT_EQ(pool.Get(), a);
  // a went back once, so this second Get must make a new object.
  EXPECT_NE(pool.Get(), a) << "given back once, handed out once";
}

TEST(xObjectPoolTest, DestroyingThePoolDeletesFreeAndHandedOutObjects) {
  {
    xObjectPool<Counted> pool;
    pool.Get();
    // One object is handed out and one is free; the closing brace must delete both.
    pool.Release(pool.Get());
    EXPECT_EQ(Counted::alive, 2);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
