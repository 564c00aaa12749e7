// The vehicle block of the platform's own payloads, read by offset.
#include <gtest/gtest.h>

#include <string>

#include "dataserver/core/tagDevVehicleInfo.h"

namespace {

// Filling with 0x11 makes any offset read by mistake visible. Bytes 4-35 hold the zero-padded
// plate, 36 the colour and 37 the extended status. Byte 42 is set only for blocks longer than 42
// bytes.
std::string Block(const std::string& plate, size_t size) {
  std::string s(size, '\x11');
  s.replace(4, 32, std::string(32, '\0'));
  s.replace(4, plate.size(), plate);
  s[36] = '\xFE';  // colour -2
  s[37] = '\xC8';  // extended status 200
  if (size > 42) s[42] = '\x01';
  return s;
}

TEST(DevVehicleInfo, ReadsEveryFieldByOffset) {
  struct Case {
    const char* name;
    std::string plate;
    size_t size;
    bool read;
    std::string keptPlate;
    uint8_t positionFlag;
  } cases[] = {
      {"position payload",
       "\xBE\xA9"
       "A12345",
       38, true,
       "\xBE\xA9"
       "A12345",
       0},
      {"alarm payload", "B1", 43, true, "B1", 1},
      {"37 bytes", "B1", 37, false, "", 0},
      {"plate fills 32 bytes", std::string(31, 'C') + "\xBE", 38, true, std::string(31, 'C'), 0},
      {"double byte at 31", std::string(30, 'C') + "\xBE\xA9", 38, true, std::string(30, 'C'), 0},
  };
  // A 37-byte block is refused, while 38 bytes is enough. A lone lead byte at the 32nd plate byte
  // is dropped, and so is a full double-byte character ending there. The 38-byte block reads a
  // position flag of 0.
  for (const Case& c : cases) {
    const std::string block = Block(c.plate, c.size);
    tagDevVehicleInfo vehicle;
    EXPECT_EQ(c.read, vehicle.Read(reinterpret_cast<const uint8_t*>(block.data()), block.size()))
        << c.name;
    if (!c.read) continue;
    EXPECT_EQ(c.keptPlate, vehicle.plateNumber) << c.name;
    EXPECT_EQ(-2, vehicle.plateColor) << c.name;
    EXPECT_EQ(200, vehicle.extStatus) << c.name;
    EXPECT_EQ(c.positionFlag, vehicle.positionFlag) << c.name;
  }
}

}  // namespace
