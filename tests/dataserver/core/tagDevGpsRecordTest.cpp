// The 72-byte own-protocol position record: every field at its offset, the
// packed fields of the speed and fuel, direction and OBD words, and a record
// that is too short.
#include "dataserver/core/tagDevGpsRecord.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/HexBytes.h"

namespace {

// 2024-05-01 08:00:05; speed 1250 and fuel 2500; mileage 1001; angle 270,
// bits 9-11 = 5, network 3, odometer 123, bits 30-31 set; status words;
// sensors -12, 250, 0, -1; longitude 0 with the second longitude
// 116397128; latitude 39916527; altitude 48; parking -5; OBD 0xABCD0834.
const std::string kRecord = FromHex(
    "58 05 04 14  E2 04 71 02  E9 03 00 00  0E 3B 7B C0"
    "01 80 00 00  02 00 00 00  03 00 00 00  04 00 00 00"
    "F4 FF FA 00  00 00 FF FF"
    "00 00 00 00  EF 13 61 02  30 00 00 00  FB FF FF FF"
    "48 14 F0 06  00 00 00 00  34 08 CD AB  99 00 00 00");

TEST(tagDevGpsRecord, ReadsAndWritesEveryFieldAtItsOffset) {
  ASSERT_EQ(kRecord.size(), tagDevGpsRecord::SIZE);
  tagDevGpsRecord record;
  ASSERT_TRUE(record.Read(reinterpret_cast<const uint8_t*>(kRecord.data()), kRecord.size()));
  EXPECT_EQ(record.gnssTime, 0x14040558u);
  EXPECT_EQ(record.GetSpeed(), 1250u);
  EXPECT_EQ(record.GetFuel(), 2500u);
  EXPECT_EQ(record.mileage, 1001u);
  EXPECT_EQ(record.GetAngle(), 270u);
  EXPECT_EQ((record.direction >> 9) & 7u, 5u);
  EXPECT_EQ(record.GetNetworkType(), 3u);
  EXPECT_EQ(record.GetOdometer(), 123u);
  EXPECT_EQ(record.direction >> 30, 3u);
  EXPECT_EQ(record.status[0], 0x8001u);
  EXPECT_EQ(record.status[3], 4u);
  EXPECT_EQ(record.sensor[0], -12);
  EXPECT_EQ(record.sensor[1], 250);
  EXPECT_EQ(record.sensor[3], -1);
  EXPECT_EQ(record.longitude, 0);
  EXPECT_EQ(record.latitude, 39916527);
  EXPECT_EQ(record.altitude, 48);
  EXPECT_EQ(record.parkingTime, -5);
  EXPECT_EQ(record.longitude2, 116397128);
  EXPECT_EQ(record.latitude2, 0);
  EXPECT_EQ(record.GetObdRpm(), 0x0834u);
  EXPECT_EQ(record.obd >> 16, 0xABCDu);
  EXPECT_EQ(record.reserved, 0x99u);

  std::string written(tagDevGpsRecord::SIZE, '\0');
  record.Write(reinterpret_cast<uint8_t*>(&written[0]));
  EXPECT_EQ(written, kRecord);
}

TEST(tagDevGpsRecord, SettersChangeOnlyTheirBits) {
  tagDevGpsRecord record;
  record.speedFuel = 0xFFFFFFFFu;
  record.direction = 0xFFFFFFFFu;
  record.obd = 0xFFFFFFFFu;
  record.SetSpeed(0x4001);  // the low 14 bits: 1
  record.SetFuel(0);
  record.SetAngle(0);
  record.SetNetworkType(0x12);  // the low 4 bits: 2
  record.SetOdometer(0);
  record.SetObdRpm(7);
  EXPECT_EQ(record.speedFuel, 1u);
  EXPECT_EQ(record.direction, 0xC0000E00u | (2u << 12));
  EXPECT_EQ(record.obd, 0xFFFF0007u);
}

TEST(tagDevGpsRecord, ShortRecordIsNotRead) {
  tagDevGpsRecord record;
  record.mileage = 5;
  EXPECT_FALSE(record.Read(reinterpret_cast<const uint8_t*>(kRecord.data()), 71));
  EXPECT_FALSE(record.Read(nullptr, 72));
  EXPECT_EQ(record.mileage, 5u);
}

}  // namespace
