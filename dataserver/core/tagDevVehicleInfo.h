// The vehicle block of the platform's own position and alarm payloads, read
// by offset:
//   0 not read (4)
//   4 plate number (32, NUL-terminated text, system code page)
//  36 plate colour (s8)   37 extended status (u8)   38 not read (4)
//  42 position flag (u8, alarm payloads only: 1 when the alarm carries a
//     position to store)
// A position payload carries the first 38 bytes, an alarm payload all 43.
// A plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagDevVehicleInfo {
  // Bytes of the block in a position payload, and with the position flag.
  static constexpr size_t SIZE = 38;
  static constexpr size_t ALARM_SIZE = 43;
  static constexpr size_t PLATE_SIZE = 32;

  // At most 31 bytes and the NUL: a text that fills its 32 bytes is cut,
  // never inside a double-byte character.
  char plateNumber[PLATE_SIZE] = {};
  int8_t plateColor = 0;
  uint8_t extStatus = 0;
  uint8_t positionFlag = 0;

  // Decodes a block of `size` bytes; false (nothing decoded) when it is
  // shorter than 38 bytes. The position flag is read when the block has 43.
  bool Read(const uint8_t* data, size_t size);
};
