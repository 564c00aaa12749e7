/*
 * Decodes the big-endian JT/T 808 location body into host-order fields, with the time bytes copied
 * raw.
 */
#include "dataserver/core/tagJT808Location.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

bool tagJT808Location::Read(const uint8_t* data, size_t size) {
  // A null or short body leaves every field unchanged.
  if (data == nullptr || size < SIZE) return false;
  alarm = ReadBE32(data + 0);
  status = ReadBE32(data + 4);
  latitude = ReadBE32(data + 8);
  longitude = ReadBE32(data + 12);
  altitude = ReadBE16(data + 16);
  speed = ReadBE16(data + 18);
  direction = ReadBE16(data + 20);
  std::memcpy(time, data + 22, sizeof(time));
  return true;
}
