// The gps cache file record: the one place that knows its offsets. The cache
// server writes its kept items as such records, back to back, into the gps
// cache files; the data server reads them back the same way. A file has no
// header, count, checksum or trailer: it ends after its last record.
//
// Layout (little-endian, no padding):
//   0  u32       type, a GpsCacheType
//   4  32 bytes  devIDNO: the 32 bytes of the packet header's device-number
//                field, copied whole (a NUL-terminated text of at most 31
//                characters, the bytes after the NUL as the header held them)
//   36 u32       length of the data, 1 to 4096
//   40 length    data: the message payload or batch item as received
//
// Header only; plain values, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dataserver/core/ByteOrder.h"

// What a record's data is, and which processor replays it.
enum GpsCacheType : uint32_t {
  ZORV_GPS_DATA = 0,              // own-protocol position message payload
  JT808_GPS_DATA = 1,             // JT/T 808 location report payload
  JT808_BATCH_GPS_DATA = 2,       // one item of a JT/T 808 batch upload
  TAXI_GPS_DATA = 3,              // taxi location report payload
  DRIVER_OPERATION_GPS_DATA = 4,  // taxi driver operation payload
  // A record stored already: the data server marks so, in place, the stored
  // records of a file it kept at its stop and could not cut to the others
  // (no room for the cut file); no processor takes it.
  STORED_GPS_DATA = 0xFFFFFFFFu,
};

struct tagGpsCacheRecord {
  static constexpr size_t TYPE_OFFSET = 0;
  static constexpr size_t DEVIDNO_OFFSET = 4;
  static constexpr size_t DEVIDNO_SIZE = 32;
  static constexpr size_t LENGTH_OFFSET = 36;
  static constexpr size_t HEADER_SIZE = 40;
  // Largest data a reader takes (its buffer); a longer length ends a file.
  static constexpr uint32_t MAX_DATA_LENGTH = 4096;

  uint32_t type = 0;
  uint8_t devIDNO[DEVIDNO_SIZE] = {};
  uint32_t length = 0;

  // The 40 header bytes into out.
  void WriteHeader(uint8_t* out) const {
    WriteLE32(out + TYPE_OFFSET, type);
    std::memcpy(out + DEVIDNO_OFFSET, devIDNO, DEVIDNO_SIZE);
    WriteLE32(out + LENGTH_OFFSET, length);
  }

  // Decodes the header at data; false (nothing decoded) when fewer than 40
  // bytes are given.
  bool ReadHeader(const uint8_t* data, size_t size) {
    if (data == nullptr || size < HEADER_SIZE) return false;
    type = ReadLE32(data + TYPE_OFFSET);
    std::memcpy(devIDNO, data + DEVIDNO_OFFSET, DEVIDNO_SIZE);
    length = ReadLE32(data + LENGTH_OFFSET);
    return true;
  }

  // Whether a reader takes the data (a longer length ends the file).
  bool LengthFits() const { return length <= MAX_DATA_LENGTH; }

  // Whole size of the record on disk.
  size_t RecordSize() const { return HEADER_SIZE + length; }
};
