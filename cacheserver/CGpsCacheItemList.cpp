// Kept gps cache items in blocks of records.
#include "cacheserver/CGpsCacheItemList.h"

#include <cstring>
#include <utility>

CGpsCacheItemList::CGpsCacheItemList(CGpsCacheItemList&& other) noexcept
    : m_blocks(std::move(other.m_blocks)), m_nCount(other.m_nCount), m_nBytes(other.m_nBytes) {
  // Zeroing the source's count and byte total keeps them in step with its now empty deque.
  other.Clear();
}

CGpsCacheItemList& CGpsCacheItemList::operator=(CGpsCacheItemList&& other) noexcept {
  // Without this check a self-move would end in Clear and drop every item of this list.
  if (this != &other) {
    m_blocks = std::move(other.m_blocks);
    m_nCount = other.m_nCount;
    m_nBytes = other.m_nBytes;
    other.Clear();
  }
  return *this;
}

bool CGpsCacheItemList::Append(uint32_t type, const uint8_t* devIDNO, const uint8_t* data,
                               uint32_t length) {
  if (length == 0 || length > tagGpsCacheRecord::MAX_DATA_LENGTH || devIDNO == nullptr ||
      data == nullptr)
    return false;
  tagGpsCacheRecord record;
  record.type = type;
  std::memcpy(record.devIDNO, devIDNO, tagGpsCacheRecord::DEVIDNO_SIZE);
  record.length = length;
  const size_t size = record.RecordSize();
  // Records never span blocks: with end at 1,046,000 only 2,576 bytes are free, so a 3,040-byte
  // record (40 + 3000) opens a new block and those bytes stay unused.
  if (m_blocks.empty() || BLOCK_SIZE - m_blocks.back().end < size) {
    Block block;
    block.bytes.reset(new uint8_t[BLOCK_SIZE]);
    m_blocks.push_back(std::move(block));
  }
  Block& block = m_blocks.back();
  uint8_t* out = block.bytes.get() + block.end;
  record.WriteHeader(out);
  std::memcpy(out + tagGpsCacheRecord::HEADER_SIZE, data, length);
  block.end += size;
  ++m_nCount;
  m_nBytes += size;
  return true;
}

void CGpsCacheItemList::Splice(CGpsCacheItemList& later) {
  if (&later == this) return;
  // Blocks move whole, so appends after a splice go into later's last block, and this list's old
  // last block keeps its free tail unused.
  for (Block& block : later.m_blocks) m_blocks.push_back(std::move(block));
  m_nCount += later.m_nCount;
  m_nBytes += later.m_nBytes;
  later.Clear();
}

size_t CGpsCacheItemList::DropOldest(size_t maxBytes) {
  size_t dropped = 0;
  // Example: three 1,040-byte records (3,120 bytes) and a maxBytes of 2,500 drop one record,
  // leaving 2,080 and returning 1; a maxBytes of 0 empties the list.
  while (m_nBytes > maxBytes && !m_blocks.empty()) {
    Block& block = m_blocks.front();
    if (block.begin >= block.end) {
      m_blocks.pop_front();
      continue;
    }
    const size_t size = tagGpsCacheRecord::HEADER_SIZE + ItemAt(block.bytes.get() + block.begin).length;
    block.begin += size;
    m_nBytes -= size;
    --m_nCount;
    ++dropped;
    if (block.begin >= block.end) m_blocks.pop_front();
  }
  return dropped;
}

void CGpsCacheItemList::Clear() {
  m_blocks.clear();
  m_nCount = 0;
  m_nBytes = 0;
}
