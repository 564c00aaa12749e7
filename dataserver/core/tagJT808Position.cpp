#include "dataserver/core/tagJT808Position.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

namespace {

// Floating-point fields travel as their IEEE bits in little-endian order.
double ReadDouble(const uint8_t* p) {
  uint64_t bits = static_cast<uint64_t>(ReadLE32(p)) | (static_cast<uint64_t>(ReadLE32(p + 4)) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void WriteDouble(uint8_t* p, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  WriteLE32(p, static_cast<uint32_t>(bits));
  WriteLE32(p + 4, static_cast<uint32_t>(bits >> 32));
}

float ReadFloat(const uint8_t* p) {
  uint32_t bits = ReadLE32(p);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void WriteFloat(uint8_t* p, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  WriteLE32(p, bits);
}

}  // namespace

bool tagJT808Position::Read(const uint8_t* data, size_t size) {
  if (data == nullptr || size < SIZE) return false;
  alarm = ReadLE32(data + 0);
  status = ReadLE32(data + 4);
  latitude = ReadDouble(data + 8);
  longitude = ReadDouble(data + 16);
  altitude = ReadLE16(data + 24);
  speed = ReadFloat(data + 26);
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
  plateNumber[PLATE_SIZE - 1] = '\0';
  marker = data[82];
  parkingTime = ReadLE32(data + 83);
  plateColor = data[87];
  return true;
}

void tagJT808Position::Write(uint8_t* out) const {
  WriteLE32(out + 0, alarm);
  WriteLE32(out + 4, status);
  WriteDouble(out + 8, latitude);
  WriteDouble(out + 16, longitude);
  WriteLE16(out + 24, altitude);
  WriteFloat(out + 26, speed);
  WriteLE16(out + 30, direction);
  const uint16_t fields[8] = {time.wYear,   time.wMonth,  time.wDayOfWeek, time.wDay,
                              time.wHour,   time.wMinute, time.wSecond,    time.wMilliseconds};
  for (int i = 0; i < 8; ++i) WriteLE16(out + 32 + 2 * i, fields[i]);
  WriteLE32(out + 48, batch);
  std::memcpy(out + 52, plateNumber, PLATE_SIZE);
  out[82] = marker;
  WriteLE32(out + 83, parkingTime);
  out[87] = plateColor;
}
