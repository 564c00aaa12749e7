// The track record and its blob layout (no lock; see SqlData.h).
#include "dataserver/storage/SqlData.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

// The item buffer starts zero-filled at INITIAL_ITEM_CAPACITY. The blob buffer is not allocated
// until the first GetBlob.
SqlData::SqlData() : m_pHeader(new tagSqlDataHeader()) {
  m_pHeader->items = new uint8_t[INITIAL_ITEM_CAPACITY]();
  m_nItemCapacity = INITIAL_ITEM_CAPACITY;
}

SqlData::~SqlData() {
  delete[] m_pHeader->items;
  delete m_pHeader;
  delete[] m_pBlob;
}

// Keeps both buffers and every header field. Only the item bytes are dropped, so header fields
// stay as they were until SetHeader.
void SqlData::Reset() { m_pHeader->itemBytes = 0; }

void SqlData::SetHeader(const tagSqlDataHeader& header) {
  // A plain copy would replace the items pointer with the caller's, so the record's own buffer is
  // put back after it.
  uint8_t* items = m_pHeader->items;
  *m_pHeader = header;
  m_pHeader->items = items;
  // An item count beyond the buffer is cut to 0, so AppendItem never copies past the buffer.
  if (m_pHeader->itemBytes < 0 || m_pHeader->itemBytes > m_nItemCapacity) m_pHeader->itemBytes = 0;
}

void SqlData::AddItem(uint16_t id, uint8_t length, const void* data) {
  tagSqlDataItem item;
  item.id = id;
  item.length = length;
  if (length > 0) std::memcpy(item.data, data, length);
  AppendItem(item);
}

void SqlData::AppendItem(const tagSqlDataItem& item) {
  const int32_t need = static_cast<int32_t>(tagSqlDataItem::HEAD_SIZE) + item.length;
  const int32_t used = m_pHeader->itemBytes;
  // The buffer grows to the exact need plus ITEM_SLACK, e.g. used 100, need 13 and capacity 110
  // give a capacity of 113 + ITEM_SLACK.
  if (used + need > m_nItemCapacity) {
    const int32_t capacity = used + need + ITEM_SLACK;
    uint8_t* grown = new uint8_t[capacity];
    std::memcpy(grown, m_pHeader->items, static_cast<size_t>(used));
    delete[] m_pHeader->items;
    m_pHeader->items = grown;
    m_nItemCapacity = capacity;
  }
  uint8_t* at = m_pHeader->items + used;
  WriteLE16(at, item.id);
  at[2] = item.length;
  std::memcpy(at + tagSqlDataItem::HEAD_SIZE, item.data, item.length);
  m_pHeader->itemBytes = used + need;
}

const uint8_t* SqlData::GetBlob(int* size) {
  const tagSqlDataHeader& h = *m_pHeader;
  const int32_t blobSize = h.itemBytes + BLOB_HEAD_SIZE;
  // The blob buffer is reused while it is big enough, so the returned pointer stays valid only
  // until a GetBlob that grows it, or until the record is destroyed.
  if (m_nBlobCapacity < blobSize) {
    delete[] m_pBlob;
    m_pBlob = nullptr;
    m_nBlobCapacity = 0;
    m_pBlob = new uint8_t[blobSize + BLOB_SLACK];
    m_nBlobCapacity = blobSize + BLOB_SLACK;
  }
  uint8_t* b = m_pBlob;
  WriteLE16(b + 0, h.type);
  WriteLE16(b + 2, 0);
  // Negative coordinates are stored as their two's-complement bits. Bytes 2 and 18 are always
  // written as 0.
  WriteLE32(b + 4, static_cast<uint32_t>(h.lat));
  WriteLE32(b + 8, static_cast<uint32_t>(h.lng));
  WriteLE16(b + 12, h.altitude);
  WriteLE16(b + 14, h.speed);
  WriteLE16(b + 16, h.direction);
  WriteLE16(b + 18, 0);
  WriteLE32(b + 20, h.gpsTime);
  WriteLE32(b + 24, static_cast<uint32_t>(h.itemBytes));
  std::memcpy(b + BLOB_HEAD_SIZE, h.items, static_cast<size_t>(h.itemBytes));
  if (size != nullptr) *size = blobSize;
  return m_pBlob;
}
