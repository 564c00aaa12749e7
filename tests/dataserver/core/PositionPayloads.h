// Payloads of the position tests, built byte by byte in the layouts the
// terminals and the gateway use: JT/T 808 location items (big-endian) and
// the gateway's position records of single reports, registrations and fence
// information, and the platform's own position and alarm payloads
// (little-endian). Header only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/ByteFields.h"
#include "tests/support/HexBytes.h"

namespace postest {

// "京A12345" in GBK and in UTF-8.
inline const std::string kPlateGbk =
    "\xBE\xA9"
    "A12345";
inline const std::string kPlateUtf8 =
    "\xE4\xBA\xAC"
    "A12345";

// A JT/T 808 location item: the 28 fixed bytes (time 2019-10-10 08:30:<second>)
// and the additional items.
struct Location {
  uint32_t alarm = 0;
  uint32_t status = 0x3;  // ACC on, position fixed
  uint32_t lat = 39900000;
  uint32_t lng = 116400000;
  uint16_t altitude = 50;
  uint16_t speed = 1250;
  uint16_t direction = 270;
  uint8_t second = 5;
  std::string extra;

  std::string Bytes() const {
    return BEBytes(alarm, 4) + BEBytes(status, 4) + BEBytes(lat, 4) + BEBytes(lng, 4) +
           BEBytes(altitude, 2) + BEBytes(speed, 2) + BEBytes(direction, 2) +
           FromHex("19 10 10 08 30") +
           std::string(1, static_cast<char>(((second / 10) << 4) | (second % 10))) + extra;
  }
};

// The gateway's record of a single location report (88 bytes, little-endian,
// doubles in degrees), then the raw additional items.
struct GatewayRecord {
  uint32_t alarm = 0;
  uint32_t status = 0x3;
  double lat = 39.9;
  double lng = 116.4;
  uint16_t altitude = 50;
  float speed = 60.5f;
  uint16_t direction = 90;
  uint16_t year = 2019, month = 10, day = 10, hour = 8, minute = 30, second = 5;
  uint32_t batch = 0;
  std::string plate = kPlateGbk;
  uint8_t marker = 0;
  uint32_t parkingTime = 0;
  uint8_t plateColor = 1;
  std::string extra;

  std::string Bytes() const {
    std::string s(88, '\0');
    PutLEAt(s, 0, alarm, 4);
    PutLEAt(s, 4, status, 4);
    PutDoubleAt(s, 8, lat);
    PutDoubleAt(s, 16, lng);
    PutLEAt(s, 24, altitude, 2);
    uint32_t speedBits;
    std::memcpy(&speedBits, &speed, sizeof(speedBits));
    PutLEAt(s, 26, speedBits, 4);
    PutLEAt(s, 30, direction, 2);
    const uint16_t time[8] = {year, month, 4, day, hour, minute, second, 0};
    for (int i = 0; i < 8; ++i) PutLEAt(s, 32 + 2 * i, time[i], 2);
    PutLEAt(s, 48, batch, 4);
    std::memcpy(&s[52], plate.data(), plate.size());
    s[82] = static_cast<char>(marker);
    PutLEAt(s, 83, parkingTime, 4);
    s[87] = static_cast<char>(plateColor);
    return s + extra;
  }
};

// A GW_CMD_DEV_ONLINE payload of `size` bytes laid out as a terminal
// registration: plate colour at 75, the plate from 76, the rest counting up.
inline std::string Registration(size_t size, uint8_t colour, const std::string& plate) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i & 0x7F);
  s[75] = static_cast<char>(colour);
  std::memcpy(&s[76], plate.data(), plate.size());
  s[76 + plate.size()] = '\0';
  return s;
}

// A GW_CMD_DEV_FENCE_INFO payload: area type id, area state word, marker type.
inline std::string FenceInfo(uint32_t areaType, uint16_t state, uint32_t markerType) {
  std::string s(164, '\0');
  PutLEAt(s, 88, areaType, 4);
  PutLEAt(s, 144, state, 2);
  PutLEAt(s, 148, 0x1234, 4);
  PutLEAt(s, 160, markerType, 4);
  return s;
}

// The platform's own 72-byte position record (GNSS time 2019-10-10 08:30:05).
struct DevRecord {
  uint32_t time = 19u | 10u << 6 | 10u << 10 | 8u << 15 | 30u << 20 | 5u << 26;
  uint32_t speedFuel = 2500u << 14 | 1250u;
  uint32_t mileage = 123456;
  uint32_t direction = 123u << 16 | 3u << 12 | 5u << 9 | 270u;
  uint32_t status[4] = {0x8001, 0x80000002, 3, 4};
  int16_t sensor[4] = {-5, 0, 21, -32768};
  int32_t lng = 0;
  int32_t lat = 39904989;
  int32_t altitude = 44;
  int32_t parkingTime = 600;
  int32_t lng2 = 116397128;
  int32_t lat2 = 1;
  uint32_t obd = 0xABCD0BB8;

  std::string Bytes() const {
    std::string s(72, '\0');
    PutLEAt(s, 0, time, 4);
    PutLEAt(s, 4, speedFuel, 4);
    PutLEAt(s, 8, mileage, 4);
    PutLEAt(s, 12, direction, 4);
    for (int i = 0; i < 4; ++i) PutLEAt(s, 16 + 4 * i, status[i], 4);
    for (int i = 0; i < 4; ++i) PutLEAt(s, 32 + 2 * i, static_cast<uint16_t>(sensor[i]), 2);
    PutLEAt(s, 40, static_cast<uint32_t>(lng), 4);
    PutLEAt(s, 44, static_cast<uint32_t>(lat), 4);
    PutLEAt(s, 48, static_cast<uint32_t>(altitude), 4);
    PutLEAt(s, 52, static_cast<uint32_t>(parkingTime), 4);
    PutLEAt(s, 56, static_cast<uint32_t>(lng2), 4);
    PutLEAt(s, 60, static_cast<uint32_t>(lat2), 4);
    PutLEAt(s, 64, obd, 4);
    return s;
  }
};

// The vehicle block: plate, colour, extended status and, for alarms, the
// position flag.
inline std::string VehicleBlock(const std::string& plate, int8_t colour, uint8_t extStatus,
                                size_t size, uint8_t positionFlag = 0) {
  std::string s(size, '\0');
  std::memcpy(&s[4], plate.data(), plate.size() < 32 ? plate.size() : 32);
  s[36] = static_cast<char>(colour);
  s[37] = static_cast<char>(extStatus);
  if (size > 42) s[42] = static_cast<char>(positionFlag);
  return s;
}

// A GW_CMD_DEV_GPS payload (142 bytes).
inline std::string DevGpsPayload(const DevRecord& record, const std::string& plate = kPlateGbk,
                                 int8_t colour = -2, uint8_t extStatus = 0xC8) {
  return std::string(32, '\x55') + record.Bytes() + VehicleBlock(plate, colour, extStatus, 38);
}

// A GW_CMD_DEV_ALARM payload: 748 bytes, or 791 with the vehicle block.
struct DevAlarm {
  int16_t type = 12;
  int16_t info = 3;
  int32_t param[4] = {-1, 7, 0x7FFFFFFF, -2147483647 - 1};
  std::string desc = "overspeed";
  DevRecord record;
  size_t size = 748;
  uint8_t positionFlag = 1;

  std::string Bytes() const {
    std::string s(size, '\0');
    std::memcpy(&s[68], record.Bytes().data(), 72);
    PutLEAt(s, 144, static_cast<uint16_t>(type), 2);
    PutLEAt(s, 146, static_cast<uint16_t>(info), 2);
    for (int i = 0; i < 4; ++i) PutLEAt(s, 148 + 4 * i, static_cast<uint32_t>(param[i]), 4);
    std::memcpy(&s[164], desc.data(), desc.size());
    if (size >= 791) {
      const std::string vehicle = VehicleBlock(kPlateGbk, 3, 1, 43, positionFlag);
      std::memcpy(&s[748], vehicle.data(), vehicle.size());
    }
    return s;
  }
};

inline const uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
inline uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

}  // namespace postest
