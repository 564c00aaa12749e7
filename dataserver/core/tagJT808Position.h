// A decoded JT/T 808 position in host byte order: the record that the data
// server builds from a location report body, and the layout in which the
// gateway publishes a single location report (88 bytes, then the raw
// additional items). Read and written by offset, little-endian:
//   0 alarm flags (u32)       4 status flags (u32)
//   8 latitude (double, negative when south)
//  16 longitude (double, negative when west)
//  24 altitude (u16, metres)  26 speed (float, km/h)  30 direction (u16)
//  32 GNSS time (SYSTEMTIME, eight u16)
//  48 batch flag (u32, non-zero for a batch-upload item)
//  52 plate number (30 bytes, NUL-terminated, system code page)
//  82 marker flag (u8)  83 parking time (u32, unaligned)  87 plate colour (u8)
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/WinTypes.h"

struct tagJT808Position {
  static constexpr size_t SIZE = 88;
  // Where the additional items of a gateway position record begin.
  static constexpr size_t ITEMS_OFFSET = 88;
  static constexpr size_t PLATE_SIZE = 30;

  uint32_t alarm = 0;
  uint32_t status = 0;
  double latitude = 0;
  double longitude = 0;
  uint16_t altitude = 0;
  float speed = 0;
  uint16_t direction = 0;
  SYSTEMTIME time = {};
  uint32_t batch = 0;
  char plateNumber[PLATE_SIZE] = {};  // always NUL-terminated after Read
  uint8_t marker = 0;
  uint32_t parkingTime = 0;
  uint8_t plateColor = 0;

  // Decodes a record of `size` bytes; false (nothing decoded) when it is
  // shorter than 88 bytes.
  bool Read(const uint8_t* data, size_t size);
  // Writes the 88 bytes of the record.
  void Write(uint8_t* out) const;
};
