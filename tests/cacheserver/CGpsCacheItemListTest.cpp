// The kept items in their blocks: order and contents across block
// boundaries, dropping the oldest, and moving lists behind each other.
#include "cacheserver/CGpsCacheItemList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kDev = std::string("dev\0", 4) + std::string(28, 'z');

// Item i: type i % 5, 4096 bytes (a record of 4136) beginning with i.
std::string Data(size_t i) {
  std::string data(4096, static_cast<char>('a' + i % 26));
  data.replace(0, std::to_string(i).size(), std::to_string(i));
  return data;
}

void AddItems(CGpsCacheItemList& list, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const std::string data = Data(i);
    ASSERT_TRUE(list.Append(static_cast<uint32_t>(i % 5), reinterpret_cast<const uint8_t*>(kDev.data()),
                            reinterpret_cast<const uint8_t*>(data.data()), 4096));
  }
}

// The indexes of the items, checked whole on the way.
std::vector<size_t> Indexes(const CGpsCacheItemList& list) {
  std::vector<size_t> indexes;
  list.ForEach([&](const tagGpsCacheItem& item) {
    const std::string data(reinterpret_cast<const char*>(item.data), item.length);
    const size_t i = std::stoul(data);
    EXPECT_EQ(data, Data(i));
    EXPECT_EQ(item.type, i % 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.devIDNO), 32), kDev);
    indexes.push_back(i);
    return true;
  });
  return indexes;
}

std::vector<size_t> Range(size_t from, size_t to) {
  std::vector<size_t> range;
  for (size_t i = from; i < to; ++i) range.push_back(i);
  return range;
}

TEST(CGpsCacheItemListTest, ItemsStayWholeAndInOrderAcrossBlocks) {
  CGpsCacheItemList list;
  AddItems(list, 0, 700);  // about 2.8 MiB, three blocks
  EXPECT_EQ(list.GetCount(), 700u);
  EXPECT_EQ(list.GetBytes(), 700u * 4136);
  EXPECT_EQ(Indexes(list), Range(0, 700));

  const std::string data(4097, 'x');
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* dev = reinterpret_cast<const uint8_t*>(kDev.data());
  EXPECT_FALSE(list.Append(1, dev, bytes, 0));
  EXPECT_FALSE(list.Append(1, dev, bytes, 4097));
  EXPECT_EQ(list.GetCount(), 700u);
}

TEST(CGpsCacheItemListTest, DropOldestAcrossBlocksAndSpliceBehind) {
  CGpsCacheItemList older;
  AddItems(older, 0, 300);
  CGpsCacheItemList newer;
  AddItems(newer, 300, 500);
  older.Splice(newer);
  EXPECT_TRUE(newer.IsEmpty());
  EXPECT_EQ(Indexes(older), Range(0, 500));

  // Keep the newest 260 records: the first block goes entirely.
  EXPECT_EQ(older.DropOldest(260 * 4136 + 100), 240u);
  EXPECT_EQ(older.GetCount(), 260u);
  EXPECT_EQ(Indexes(older), Range(240, 500));
  AddItems(older, 500, 510);
  EXPECT_EQ(Indexes(older), Range(240, 510));

  CGpsCacheItemList moved(std::move(older));
  EXPECT_TRUE(older.IsEmpty());
  EXPECT_EQ(moved.GetCount(), 270u);
  EXPECT_EQ(moved.DropOldest(0), 270u);
  EXPECT_TRUE(moved.IsEmpty());
  EXPECT_EQ(moved.GetBytes(), 0u);
}

}  // namespace
