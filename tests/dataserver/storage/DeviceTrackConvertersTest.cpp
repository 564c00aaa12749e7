// The platform's own positions into day-file rows: the converter's record
// written by the track writer and read back from the day file (row columns,
// and the blob decoded by offset here): header fields, the second
// coordinate where the first is 0, and the items in their stored order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataserver/core/tagDevGpsRecord.h"
#include "dataserver/core/tagDevVehicleInfo.h"
#include "dataserver/storage/DeviceTrackConverters.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/ByteFields.h"

namespace {

using daytest::Blob;
using daytest::DecodeBlob;
using daytest::ItemIds;
using daytest::Packed;
using daytest::Row;
using ::testing::ElementsAre;

// Tests that StoreDeviceGpsToSqlite turns a tagDevGpsRecord and a tagDevVehicleInfo into one row
// of a day file. Each test queues records through the converter. It then lets the track writer
// process them and reads the rows back from "2019-10-10.dat" with the TrackFilesRoot fixture.
// Record fills every field with a distinct value so that each stored item can be matched to its
// source field. Vehicle supplies the plate and colour that the converter stores as the leading
// items.
tagDevGpsRecord Record() {
  tagDevGpsRecord record;
  record.gnssTime = Packed(2019, 10, 10);
  record.speedFuel = 2500u << 14 | 1250u;
  record.mileage = 123456;
  record.direction = 0xC0000000u | 123u << 16 | 3u << 12 | 5u << 9 | 270u;
  record.status[0] = 0x8001;
  record.status[1] = 0x80000002;
  record.status[2] = 3;
  record.status[3] = 4;
  record.sensor[0] = -5;
  record.sensor[3] = -32768;
  record.longitude = 116397128;
  record.latitude = 39904989;
  record.altitude = 0x12345;  // the header keeps the low 16 bits
  record.parkingTime = -1;
  record.obd = 0xABCD0BB8;
  return record;
}

// The plate is copied without a terminator. A plateColor of -2 is expected back as the single byte
// 0xFE.
tagDevVehicleInfo Vehicle(const std::string& plate) {
  tagDevVehicleInfo vehicle;
  std::memcpy(vehicle.plateNumber, plate.data(), plate.size());
  vehicle.plateColor = -2;
  vehicle.extStatus = 9;
  return vehicle;
}

class DeviceTrackConvertersTest : public testing::Test {
 protected:
  // Runs the writer's ProcSQLData on whatever the converter queued, then reads the day file named
  // for the record's date, in rowid order.
  std::vector<Row> Write() {
    files.Writer().ProcSQLData();
    return files.RowsOf("2019-10-10.dat");
  }
  daytest::TrackFilesRoot files;
};

TEST_F(DeviceTrackConvertersTest, RecordKeepsTheProtocolsUnitsAndItsItemsInOrder) {
  // The plate literal is split so that the hex escape ends before "A12345"; a single literal would
  // let the escape swallow the letter.
  EXPECT_EQ(1, StoreDeviceGpsToSqlite("zorv-0001", Record(),
                                      Vehicle("\xBE\xA9"
                                              "A12345")));
  const std::vector<Row> rows = Write();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("zorv-0001", rows[0].devIDNO);
  EXPECT_EQ("2019-10-10 08:30:05", rows[0].gpstime);
  EXPECT_EQ(39904989, rows[0].lat);
  EXPECT_EQ(116397128, rows[0].lng);
  EXPECT_EQ(1, rows[0].gnssvalid);

  const Blob blob = DecodeBlob(rows[0].blob);
  EXPECT_EQ(0, blob.type);
  EXPECT_EQ(39904989, blob.lat);
  EXPECT_EQ(116397128, blob.lng);
  // Altitude 0x12345 keeps only its low 16 bits, 0x2345.
  EXPECT_EQ(0x2345, blob.altitude);
  EXPECT_EQ(1250, blob.speed) << "1/10 km/h, not scaled";
  EXPECT_EQ(270, blob.direction);
  EXPECT_EQ(Packed(2019, 10, 10), blob.gpsTime);
  EXPECT_THAT(ItemIds(blob), ElementsAre(256, 257, 259, 261, 262, 263, 264, 265, 266, 267, 268));
  std::string plate =
      "\xBE\xA9"
      "A12345";
  // The plate item is 32 bytes, padded with zero bytes after the text.
  plate.resize(32, '\0');
  // These are in the same order as the ids above. For example, parkingTime -1 gives 0xFFFFFFFF,
  // sensor[3] -32768 gives 0x8000, and the direction fields 5, 3 and 123 each get their own item.
  const std::string expected[] = {
      plate,
      "\xFE",
      LE32Bytes(0x8001) + LE32Bytes(0x80000002) + LE32Bytes(3) + LE32Bytes(4),
      LE32Bytes(0xFFFFFFFF),
      LE32Bytes(2500),
      LE32Bytes(123456),
      "\x05",
      "\x03",
      LEBytes(123, 2),
      LEBytes(static_cast<uint16_t>(-5), 2) + LEBytes(0, 2) + LEBytes(0, 2) + LEBytes(0x8000, 2),
      LE32Bytes(0xABCD0BB8),
  };
  ASSERT_EQ(11u, blob.items.size());
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(expected[i], blob.items[i].data) << blob.items[i].id;
}

// When one coordinate is 0, its pair is taken on its own, so "lat-0" keeps lng 116000001 but gets
// lat2 39000002. In "both-0" the second pair is also 0, so the row stays 0/0.
TEST_F(DeviceTrackConvertersTest, ZeroCoordinateTakesTheSecondOneOnItsOwn) {
  struct Case {
    const char* device;
    int32_t lng, lat, lng2, lat2;
    int64_t rowLng, rowLat;
    uint32_t status0;
  } cases[] = {
      {"first", 116000001, 39000001, 5, 6, 116000001, 39000001, 0x1},
      {"lat-0", 116000001, 0, 5, 39000002, 116000001, 39000002, 0x0},
      {"lng-0", 0, 39000001, -116000003, 6, -116000003, 39000001, 0x1},
      {"both-0", 0, 0, 0, 0, 0, 0, 0x8000},
  };
  for (const Case& c : cases) {
    tagDevGpsRecord record = Record();
    record.longitude = c.lng;
    record.latitude = c.lat;
    record.longitude2 = c.lng2;
    record.latitude2 = c.lat2;
    record.status[0] = c.status0;
    StoreDeviceGpsToSqlite(c.device, record, Vehicle("A"));
  }
  const std::vector<Row> rows = Write();
  ASSERT_EQ(4u, rows.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cases[i].device, rows[i].devIDNO);
    EXPECT_EQ(cases[i].rowLng, rows[i].lng) << cases[i].device;
    EXPECT_EQ(cases[i].rowLat, rows[i].lat) << cases[i].device;
    // gnssvalid is bit 0 of status[0], so 0x8000 gives 0.
    EXPECT_EQ(static_cast<int>(cases[i].status0 & 1), rows[i].gnssvalid) << cases[i].device;
  }
}

TEST_F(DeviceTrackConvertersTest, DeviceNumberLongerThanTheHeaderHoldsIsRefused) {
  // Forty characters are one more than the 39 the header holds, so the writer drops the record and
  // logs the reason once.
  StoreDeviceGpsToSqlite(std::string(40, '9').c_str(), Record(), Vehicle("A"));
  files.Writer().ProcSQLData();
  EXPECT_EQ(1u, files.Console().CountWith("dropped: the number is longer than 39 characters"));
}

}  // namespace
