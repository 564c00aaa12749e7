/*
 * Converts a tagJT808Position to and from its 88-byte little-endian record. Read checks the
 * length, then decodes each field at its fixed offset. Write lays the same fields out at the same
 * offsets, so a record that Read decoded writes back in the same layout.
 */
#include "dataserver/core/tagJT808Position.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

bool tagJT808Position::Read(const uint8_t* data, size_t size) {
  // A record shorter than 88 bytes is refused before any field is touched, so the struct keeps its
  // earlier values.
  if (data == nullptr || size < SIZE) return false;
  alarm = ReadLE32(data + 0);
  status = ReadLE32(data + 4);
  latitude = ReadLEDouble(data + 8);
  longitude = ReadLEDouble(data + 16);
  altitude = ReadLE16(data + 24);
  speed = ReadLEFloat(data + 26);
  direction = ReadLE16(data + 30);
  time.wYear = ReadLE16(data + 32);
  time.wMonth = ReadLE16(data + 34);
  time.wDayOfWeek = ReadLE16(data + 36);
  time.wDay = ReadLE16(data + 38);
  time.wHour = ReadLE16(data + 40);
  time.wMinute = ReadLE16(data + 42);
  time.wSecond = ReadLE16(data + 44);
  time.wMilliseconds = ReadLE16(data + 46);
  batch = ReadLE32(data + 48);
  std::memcpy(plateNumber, data + 52, PLATE_SIZE);
  // The last plate byte is always overwritten, so a plate that fills all 30 bytes keeps only 29
  // characters.
  plateNumber[PLATE_SIZE - 1] = '\0';
  marker = data[82];
  // Offset 83 is not four-byte aligned; the value is assembled from its bytes rather than read
  // through a uint32_t pointer.
  parkingTime = ReadLE32(data + 83);
  plateColor = data[87];
  return true;
}

// No size is passed: out must hold at least 88 bytes.
void tagJT808Position::Write(uint8_t* out) const {
  WriteLE32(out + 0, alarm);
  WriteLE32(out + 4, status);
  WriteLEDouble(out + 8, latitude);
  WriteLEDouble(out + 16, longitude);
  WriteLE16(out + 24, altitude);
  WriteLEFloat(out + 26, speed);
  WriteLE16(out + 30, direction);
  const uint16_t fields[8] = {time.wYear,   time.wMonth,  time.wDayOfWeek, time.wDay,
                              time.wHour,   time.wMinute, time.wSecond,    time.wMilliseconds};
  // The eight SYSTEMTIME fields go to offsets 32, 34, … 46, in the order Read takes them.
  for (int i = 0; i < 8; ++i) WriteLE16(out + 32 + 2 * i, fields[i]);
  WriteLE32(out + 48, batch);
  std::memcpy(out + 52, plateNumber, PLATE_SIZE);
  out[82] = marker;
  WriteLE32(out + 83, parkingTime);
  out[87] = plateColor;
}
