// One track record of the per-day SQLite files: a fixed header (device
// number, record type, position, GNSS time) and a growing list of attribute
// items, serialised by GetBlob into the byte format of the day files'
// "gps_data_struct" column (offsets, little-endian):
//    0 type (2)        2 padding, written as 0 (2)
//    4 lat (4)         8 lng (4)
//   12 altitude (2)   14 speed (2)    16 direction (2)
//   18 padding, written as 0 (2)
//   20 gpsTime (4, PackedDateTime)    24 itemBytes = N (4)
//   28 the N bytes of items, each id (u16), length (u8), data
// This class is the only place that knows that layout.
//
// Records are recycled through the process-wide pool (CSqlDataPool); their
// buffers only grow, so a steady stream of records allocates nothing. No
// lock: one thread fills a record and hands it to SqliteManager::Push, from
// then on only the writer thread reads it until it goes back to the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataserver/storage/tagSqlDataHeader.h"
#include "dataserver/storage/tagSqlDataItem.h"

class SqlData {
 public:
  static constexpr int32_t INITIAL_ITEM_CAPACITY = 1024;
  // Bytes of the blob before the items.
  static constexpr int32_t BLOB_HEAD_SIZE = 28;
  // Slack added when the item buffer grows, and when the blob buffer grows.
  static constexpr int32_t ITEM_SLACK = 200;
  static constexpr int32_t BLOB_SLACK = 100;

  // A header of its own, a zeroed item buffer of 1024 bytes, no blob buffer,
  // gnssValid 1.
  SqlData();
  ~SqlData();

  SqlData(const SqlData&) = delete;
  SqlData& operator=(const SqlData&) = delete;

  // Forgets the items (itemBytes 0); buffers, header fields and gnssValid stay.
  void Reset();
  // Copies every header field from devIDNO up to itemBytes; the item buffer
  // stays this record's. Converters pass a fresh header (itemBytes 0) right
  // after Reset. An itemBytes outside the buffer is taken as 0, so the blob
  // never reads past the items.
  void SetHeader(const tagSqlDataHeader& header);
  // Appends one item of `length` bytes of data (data may be null when length
  // is 0).
  void AddItem(uint16_t id, uint8_t length, const void* data);
  // Appends the item's length + 3 bytes, growing the buffer to exactly the
  // need plus 200 bytes when it is too small.
  void AppendItem(const tagSqlDataItem& item);
  // Writes the blob (layout above) into the record's blob buffer, stores its
  // size (itemBytes + 28) in *size and returns the buffer, valid until the
  // next GetBlob or the record's end.
  const uint8_t* GetBlob(int* size);

  const tagSqlDataHeader& Header() const { return *m_pHeader; }
  int32_t GetItemCapacity() const { return m_nItemCapacity; }
  int32_t GetBlobCapacity() const { return m_nBlobCapacity; }

  // 1 when the position is GNSS-valid, else 0 (the row's "gnssvalid"). A
  // recycled record keeps its last value until a converter sets it.
  uint8_t gnssValid = 1;
  // Where the record came from, not stored: set by SqliteManager::Push (the
  // place of the gps cache file record it was replayed from, 0 for none).
  uint64_t origin = 0;

 private:
  tagSqlDataHeader* m_pHeader;
  int32_t m_nItemCapacity = 0;
  uint8_t* m_pBlob = nullptr;
  int32_t m_nBlobCapacity = 0;
};
