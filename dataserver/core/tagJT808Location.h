// A JT/T 808 location report body as the terminal sends it, read by offset
// (all values big-endian): 0 alarm flags (4), 4 status flags (4), 8 latitude
// (4, degrees x 1,000,000), 12 longitude (4), 16 altitude (2, metres), 18
// speed (2, 1/10 km/h), 20 direction (2, degrees), 22 time (6, BCD
// YY MM DD hh mm ss), 28 additional items back to back (id byte, length
// byte, data). The fields hold host-order values; the items stay in the
// received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagJT808Location {
  // Bytes before the additional items.
  static constexpr size_t SIZE = 28;
  static constexpr size_t ITEMS_OFFSET = 28;
  // Status bit of a position fix; bits that make latitude south and
  // longitude west.
  static constexpr uint32_t STATUS_GNSS_VALID = 1u << 1;
  static constexpr uint32_t STATUS_SOUTH = 1u << 2;
  static constexpr uint32_t STATUS_WEST = 1u << 3;

  uint32_t alarm = 0;
  uint32_t status = 0;
  uint32_t latitude = 0;
  uint32_t longitude = 0;
  uint16_t altitude = 0;
  uint16_t speed = 0;
  uint16_t direction = 0;
  uint8_t time[6] = {};

  // Decodes the fixed part of a body of `size` bytes; false (nothing
  // decoded) when it is shorter than 28 bytes.
  bool Read(const uint8_t* data, size_t size);
};
