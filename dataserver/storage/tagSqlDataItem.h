// One attribute item of a track record as SqlData::AppendItem takes it: an
// id (a SqlDataAttr or a JT/T 808 item id) and up to 255 bytes of data. In
// the item buffer and the blob it lies as id (u16 little-endian), length
// (one byte) and the data, length + 3 bytes without alignment.
#pragma once

#include <cstdint>

struct tagSqlDataItem {
  static constexpr uint32_t HEAD_SIZE = 3;

  uint16_t id = 0;
  uint8_t length = 0;
  uint8_t data[255];
};
