// One kept gps cache item as its owner hands it out: the record type, the 32
// device-number bytes, and the data. The pointers point into the list that
// holds the item and stay valid while the list is not changed.
#pragma once

#include <cstdint>

struct tagGpsCacheItem {
  uint32_t type = 0;
  const uint8_t* devIDNO = nullptr;  // 32 bytes
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};
