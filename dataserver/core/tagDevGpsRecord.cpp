/*
 * Converts the 72-byte little-endian position record to and from its host-order fields at fixed
 * offsets; Read and Write mirror each other, so writing a record that was read gives back the same
 * 72 bytes.
 */
#include "dataserver/core/tagDevGpsRecord.h"

#include "dataserver/core/ByteOrder.h"

bool tagDevGpsRecord::Read(const uint8_t* data, size_t size) {
  // The check comes before any field is set, so a null or short buffer leaves the record
  // unchanged.
  if (data == nullptr || size < SIZE) return false;
  gnssTime = ReadLE32(data + 0);
  speedFuel = ReadLE32(data + 4);
  mileage = ReadLE32(data + 8);
  direction = ReadLE32(data + 12);
  for (int i = 0; i < 4; ++i) status[i] = ReadLE32(data + 16 + 4 * i);
  // The sensors are signed: ReadLE16 gives the raw word and the cast turns 0xFFFF into -1.
  for (int i = 0; i < 4; ++i) sensor[i] = static_cast<int16_t>(ReadLE16(data + 32 + 2 * i));
  longitude = static_cast<int32_t>(ReadLE32(data + 40));
  latitude = static_cast<int32_t>(ReadLE32(data + 44));
  altitude = static_cast<int32_t>(ReadLE32(data + 48));
  parkingTime = static_cast<int32_t>(ReadLE32(data + 52));
  longitude2 = static_cast<int32_t>(ReadLE32(data + 56));
  latitude2 = static_cast<int32_t>(ReadLE32(data + 60));
  obd = ReadLE32(data + 64);
  reserved = ReadLE32(data + 68);
  return true;
}

// out must hold 72 bytes; no size is checked.
void tagDevGpsRecord::Write(uint8_t* out) const {
  WriteLE32(out + 0, gnssTime);
  WriteLE32(out + 4, speedFuel);
  WriteLE32(out + 8, mileage);
  WriteLE32(out + 12, direction);
  for (int i = 0; i < 4; ++i) WriteLE32(out + 16 + 4 * i, status[i]);
  for (int i = 0; i < 4; ++i) WriteLE16(out + 32 + 2 * i, static_cast<uint16_t>(sensor[i]));
  WriteLE32(out + 40, static_cast<uint32_t>(longitude));
  WriteLE32(out + 44, static_cast<uint32_t>(latitude));
  WriteLE32(out + 48, static_cast<uint32_t>(altitude));
  WriteLE32(out + 52, static_cast<uint32_t>(parkingTime));
  WriteLE32(out + 56, static_cast<uint32_t>(longitude2));
  WriteLE32(out + 60, static_cast<uint32_t>(latitude2));
  WriteLE32(out + 64, obd);
  WriteLE32(out + 68, reserved);
}
