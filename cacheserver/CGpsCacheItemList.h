// The gps cache items kept in memory between two flushes, in order of
// arrival. Each item is held whole as its gps cache record (the 40-byte
// header and its data bytes, tagGpsCacheRecord), back to back in blocks of
// 1 MiB, so an item takes 40 + length bytes and adding one allocates only
// when a block is full; a block's unused tail is smaller than one largest
// record (4136 bytes). Whole blocks move between lists without copying.
//
// Not locked: CCacheDataThread guards the list that the workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "cacheserver/tagGpsCacheItem.h"
#include "cacheserver/tagGpsCacheRecord.h"
#include "dataserver/core/ByteOrder.h"

class CGpsCacheItemList {
 public:
  static constexpr size_t BLOCK_SIZE = size_t{1} << 20;

  CGpsCacheItemList() = default;
  CGpsCacheItemList(CGpsCacheItemList&& other) noexcept;
  CGpsCacheItemList& operator=(CGpsCacheItemList&& other) noexcept;
  CGpsCacheItemList(const CGpsCacheItemList&) = delete;
  CGpsCacheItemList& operator=(const CGpsCacheItemList&) = delete;

  // Keeps one item: 32 bytes of devIDNO and length bytes of data. False, and
  // nothing kept, for a length of 0 or above 4096.
  bool Append(uint32_t type, const uint8_t* devIDNO, const uint8_t* data, uint32_t length);
  // Moves every item of `later` behind this list's items; `later` is empty
  // afterwards.
  void Splice(CGpsCacheItemList& later);
  // Drops items from the front until the records take at most `maxBytes`;
  // returns how many were dropped.
  size_t DropOldest(size_t maxBytes);
  // Drops every item and gives the blocks back.
  void Clear();

  size_t GetCount() const { return m_nCount; }
  // Bytes of the records held (40 + length per item).
  size_t GetBytes() const { return m_nBytes; }
  bool IsEmpty() const { return m_nCount == 0; }

  // Calls visit(const tagGpsCacheItem&) for each item in order until it
  // returns false; returns how many items were visited.
  template <typename Visit>
  size_t ForEach(Visit&& visit) const {
    size_t visited = 0;
    for (const Block& block : m_blocks) {
      for (size_t at = block.begin; at < block.end;) {
        const tagGpsCacheItem item = ItemAt(block.bytes.get() + at);
        ++visited;
        if (!visit(item)) return visited;
        at += tagGpsCacheRecord::HEADER_SIZE + item.length;
      }
    }
    return visited;
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t begin = 0;  // first record still held
    size_t end = 0;    // behind the last record
  };

  static tagGpsCacheItem ItemAt(const uint8_t* record) {
    tagGpsCacheItem item;
    item.type = ReadLE32(record + tagGpsCacheRecord::TYPE_OFFSET);
    item.devIDNO = record + tagGpsCacheRecord::DEVIDNO_OFFSET;
    item.length = ReadLE32(record + tagGpsCacheRecord::LENGTH_OFFSET);
    item.data = record + tagGpsCacheRecord::HEADER_SIZE;
    return item;
  }

  std::deque<Block> m_blocks;
  size_t m_nCount = 0;
  size_t m_nBytes = 0;
};
