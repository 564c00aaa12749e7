// A device's plate as the platform's device list ("dev_info") gives it: the
// plate number (at most 49 characters, system code page, NUL-terminated and
// zero-filled) and the plate colour.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagDevPlateInfo {
  static constexpr size_t PLATE_SIZE = 50;

  char plateNumber[PLATE_SIZE] = {};
  uint8_t plateColor = 0;
};
