// JT/T 808 positions into day-file rows: batch items through the batch-item
// processor and gateway position records through the cache-record
// converters, written by the track writer and read back from the day files
// (row columns, and the blob decoded by offset here): coordinates and speed
// truncated, the items in their stored order, area slots, and the inputs
// that are dropped (short items and records, device numbers too long).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/tagJT808Position.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/ByteFields.h"
#include "tests/support/HexBytes.h"

namespace {

using daytest::Blob;
using daytest::DecodeBlob;
using daytest::ItemIds;
using daytest::Packed;
using daytest::Row;
using daytest::TrackFilesRoot;

// A location item: alarm, status, latitude and longitude words, 50 m, the
// speed word, 90 degrees, 2019-10-10 08:30:05, then the additional items.
std::string Location(uint32_t status, uint32_t lat, uint32_t lng, uint16_t speed,
                     const std::string& extra = "", uint32_t alarm = 0) {
  // The fixed part is 4+4+4+4+2+2+2+6 = 28 bytes, the least that ProcBatchGpsData accepts (see the
  // 27-byte case below). `extra` follows it as id, length and data, the layout the additional-item
  // tests below rely on.
  return BEBytes(alarm, 4) + BEBytes(status, 4) + BEBytes(lat, 4) + BEBytes(lng, 4) +
         BEBytes(50, 2) + BEBytes(speed, 2) + BEBytes(90, 2) + FromHex("19 10 10 08 30 05") + extra;
}

// The plate item of a plate text: zero-filled to 30 bytes.
std::string PlateItem(const std::string& text) {
  // For the 11-character "13800138000" this appends 19 zero bytes.
  return text + std::string(30 - text.size(), '\0');
}

// Each test gets a fresh fixture; `files` is declared first, so it is built before `cmd` and
// destroyed after it.
class JT808TrackConvertersTest : public testing::Test {
 protected:
  // Writes the pushed records and returns the rows of the day.
  std::vector<Row> Write(const std::string& day = "2019-10-10.dat") {
    // Only ProcSQLData moves the pushed records into the day files, so every test pushes first and
    // reads after this. The default day matches the 2019-10-10 time of every item and record
    // pushed here.
    files.Writer().ProcSQLData();
    return files.RowsOf(day);
  }

  TrackFilesRoot files;
  CRedisDevStatusCmd cmd;
};

// As the three cases show, status bit 0x02 sets gnssvalid, 0x04 negates the latitude and 0x08 the
// longitude. The speed word is divided by ten with the remainder dropped: 605 and 600 give 60, and
// 9 gives 0. The word 2011427 comes back as 2011426. Rows come back in the order the items were
// pushed, which the index loop relies on.
TEST_F(JT808TrackConvertersTest, CoordinatesAndSpeedAreTruncatedNotRounded) {
  struct Case {
    const char* device;
    uint32_t status;
    uint32_t latWord;
    uint32_t lngWord;
    uint16_t speedWord;
    int32_t lat;
    int32_t lng;
    uint16_t speed;
    int gnssValid;
  };
  const Case cases[] = {
      {"south", 0x06, 30123456, 116400000, 605, -30123456, 116400000, 60, 1},
      {"inexact", 0x00, 2011427, 116400000, 600, 2011426, 116400000, 60, 0},
      {"west", 0x0A, 39900000, 116400000, 9, 39900000, -116400000, 0, 1},
  };
  for (const Case& c : cases) {
    const std::string item = Location(c.status, c.latWord, c.lngWord, c.speedWord);
    cmd.ProcBatchGpsData(c.device, reinterpret_cast<const uint8_t*>(item.data()),
                         static_cast<uint32_t>(item.size()));
  }
  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.device);
    EXPECT_EQ(rows[i].devIDNO, c.device);
    EXPECT_EQ(rows[i].lat, c.lat);
    EXPECT_EQ(rows[i].lng, c.lng);
    EXPECT_EQ(rows[i].gnssvalid, c.gnssValid);
    const Blob blob = DecodeBlob(rows[i].blob);
    EXPECT_EQ(blob.lat, c.lat);
    EXPECT_EQ(blob.lng, c.lng);
    EXPECT_EQ(blob.speed, c.speed);
  }
}

TEST_F(JT808TrackConvertersTest, BatchItemBecomesARowWithTheItemsInTheirStoredOrder) {
  // The extra bytes hold three additional items: id 0x01 with the four bytes 00003039, then 0x30
  // and 0x31 with one byte each. The last argument is the alarm word, which comes back as item
  // 271.
  const std::string item = Location(0x00000003, 39900000, 116400000, 600,
                                    FromHex("01 04 00003039 30 01 1F 31 01 0C"), 0x80000001);
  cmd.ProcBatchGpsData("13800138000", reinterpret_cast<const uint8_t*>(item.data()),
                       static_cast<uint32_t>(item.size()));
  // Each accepted item logs its device number once and prints its time and coordinates to the
  // console.
  EXPECT_EQ(files.LogCount("CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=13800138000"), 1u);
  EXPECT_EQ(files.Console().CountWith(
                "] 时间 = 2019-10-10 08:30:05, 经度 = 116400000, 纬度 = 39900000\n"),
            1u);

  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].devIDNO, "13800138000");
  EXPECT_EQ(rows[0].gpstime, "2019-10-10 08:30:05");
  EXPECT_EQ(rows[0].lat, 39900000);
  EXPECT_EQ(rows[0].lng, 116400000);
  EXPECT_EQ(rows[0].gnssvalid, 1);

  const Blob blob = DecodeBlob(rows[0].blob);
  EXPECT_EQ(blob.type, SDTYPE_JT808_GPS);
  EXPECT_EQ(blob.pad2, 0);
  EXPECT_EQ(blob.altitude, 50);
  EXPECT_EQ(blob.speed, 60);
  EXPECT_EQ(blob.direction, 90);
  EXPECT_EQ(blob.pad18, 0);
  EXPECT_EQ(blob.gpsTime, Packed(2019, 10, 10, 8, 30, 5));
  // The eight fixed items come first, with the status in 270 and the alarm in 271. The additional
  // items follow in the order they were sent.
  const std::vector<daytest::Item> expected = {
      {256, PlateItem("13800138000")},  // no device list: the device number
      {257, std::string(1, '\0')},     {270, LE32Bytes(0x00000003)},
      {271, LE32Bytes(0x80000001)},    {261, LE32Bytes(0)},
      {272, std::string(1, '\0')},     {273, std::string(1, '\x01')},
      {274, std::string(80, '\0')},    {0x01, FromHex("00003039")},
      {0x30, FromHex("1F")},           {0x31, FromHex("0C")},
  };
  // Ids are compared first through a blob built only to carry `expected`, so a missing or extra
  // item fails here before the data loop indexes past the end.
  ASSERT_EQ(ItemIds(blob), ItemIds(Blob{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, expected}));
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(blob.items[i].data, expected[i].data) << expected[i].id;
}

TEST_F(JT808TrackConvertersTest, AdditionalItemsAreCopiedUntilOneDoesNotFit) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<uint16_t> ids;  // after the eight fixed items
  };
  // Copying stops at the first item that does not fit. A length of 5 with one byte left drops
  // 0x31, and an id byte with no length byte is dropped. A zero length with nothing after it still
  // fits, so 0x2B is kept with empty data.
  const Case cases[] = {
      {"none", "", {}},
      {"last runs past the end", FromHex("30 01 1F 31 05 0C"), {0x30}},
      {"empty last item", FromHex("30 01 1F 2B 00"), {0x30, 0x2B}},
      {"lone id byte", FromHex("30 01 1F 31"), {0x30}},
  };
  for (const Case& c : cases) {
    const std::string item = Location(2, 39900000, 116400000, 600, c.extra);
    cmd.ProcBatchGpsData(c.name, reinterpret_cast<const uint8_t*>(item.data()),
                         static_cast<uint32_t>(item.size()));
  }
  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<uint16_t> ids = {256, 257, 270, 271, 261, 272, 273, 274};
    ids.insert(ids.end(), cases[i].ids.begin(), cases[i].ids.end());
    EXPECT_EQ(ItemIds(DecodeBlob(rows[i].blob)), ids);
  }
}

TEST_F(JT808TrackConvertersTest, AreaSlotsCarryTheMarkerOfEachMarkedArea) {
  // Bits 0, 1 and 3: area types 27, 28 and 31; 28 has no entry.
  GetFenceAlarmCache()->SetAlarmInfo("fenced", 27, 0x000B, 5, 99);
  GetFenceAlarmCache()->SetAlarmInfo("fenced", 31, 0x000B, 7, 98);
  GetFenceAlarmCache()->SetAlarmInfo("fenced", 115, 0x000B, 9, 97);  // bit 9 is not set
  const std::string item = Location(2, 39900000, 116400000, 600);
  cmd.ProcBatchGpsData("fenced", reinterpret_cast<const uint8_t*>(item.data()),
                       static_cast<uint32_t>(item.size()));
  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), 1u);
  const Blob blob = DecodeBlob(rows[0].blob);
  ASSERT_EQ(blob.items.size(), 8u);
  EXPECT_EQ(blob.items[7].id, 274);
  // Item 274 is 80 bytes of 8-byte slots, one per bit. Each set bit with an entry gets its marker,
  // then its area type: bit 0 fills bytes 0 to 7 with 5 and 27, and bit 3 fills bytes 3 × 8 = 24
  // to 31 with 7 and 31. The slot of bit 1 stays zero.
  std::string slots(80, '\0');
  slots.replace(0, 8, LE32Bytes(5) + LE32Bytes(27));
  slots.replace(24, 8, LE32Bytes(7) + LE32Bytes(31));
  EXPECT_EQ(blob.items[7].data, slots);
}

TEST_F(JT808TrackConvertersTest, ShortItemsAndLongDeviceNumbersAreDroppedWithOneLine) {
  const std::string item = Location(2, 39900000, 116400000, 600);
  const std::string n39(39, '9');
  const std::string n40(40, '9');
  // 27 bytes is one short of the fixed part, so this item is dropped. The next two pass all 28
  // bytes, and only the device number decides them: 40 characters fails, 39 passes.
  cmd.ProcBatchGpsData("short", reinterpret_cast<const uint8_t*>(item.data()), 27);
  cmd.ProcBatchGpsData(n40.c_str(), reinterpret_cast<const uint8_t*>(item.data()), 28);
  cmd.ProcBatchGpsData(n39.c_str(), reinterpret_cast<const uint8_t*>(item.data()), 28);

  EXPECT_EQ(
      files.Console().CountWith("location item of 27 bytes is shorter than 28 bytes, dropped"), 1u);
  // The message shows the first 39 characters of the dropped number, which are the same as n39.
  EXPECT_EQ(files.Console().CountWith("devIDNO " + n39 +
                                      "... dropped: the number is longer than 39 characters"),
            1u);
  EXPECT_EQ(files.Console().CountWith("时间 = "), 2u) << "the short item is not read";
  // Both 28-byte items print their time line, so the device-number check comes after that line.
  // Only the accepted item takes a record from the pool.
  EXPECT_EQ(files.Pool().HandedOutCount(), 1u);
  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].devIDNO, n39);
  // The plate field holds at most 29 characters of the device number.
  EXPECT_EQ(DecodeBlob(rows[0].blob).items[0].data, PlateItem(std::string(29, '9')));
}

// The 808 records take the positioning bit from status 0x02 and the taxi records from 0x01, so the
// two kinds disagree on which status counts as fixed. Both kinds carry the plate colour into 257,
// the parking time into 261 and the marker into 272.
TEST_F(JT808TrackConvertersTest, GatewayRecordsKeepTheirOwnPlateFlagsAndPositioningBit) {
  struct Case {
    const char* device;
    bool taxi;
    uint32_t status;
    int gnssValid;
  };
  const Case cases[] = {{"808-fixed", false, 0x02, 1},
                        {"808-unfixed", false, 0x01, 0},
                        {"taxi-fixed", true, 0x01, 1},
                        {"taxi-unfixed", true, 0x02, 0}};
  for (const Case& c : cases) {
    tagJT808Position position;
    position.alarm = 0x00000100;
    position.status = c.status;
    position.latitude = -22.54321;
    position.longitude = 113.9;
    position.altitude = 12;
    position.speed = 59.9f;
    position.direction = 181;
    // SYSTEMTIME runs year, month, day of week, day, hour, minute, second and milliseconds, so
    // this is 2019-10-10 23:59:58.999. The row drops the milliseconds.
    position.time = SYSTEMTIME{2019, 10, 4, 10, 23, 59, 58, 999};
    position.batch = 0x0101;
    std::strcpy(position.plateNumber,
                "\xBE\xA9"
                "A12345");  // GBK
    position.marker = 1;
    position.parkingTime = 1234;
    position.plateColor = 2;
    // The record is exactly tagJT808Position::SIZE bytes, which the drop message below puts at 88.
    // One additional item follows it: id 0x02 with the two bytes 0064.
    std::string record(tagJT808Position::SIZE, '\0');
    position.Write(reinterpret_cast<uint8_t*>(&record[0]));
    record += FromHex("02 02 0064");
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    const uint32_t length = static_cast<uint32_t>(record.size());
    if (c.taxi) {
      StoreTaxiGpsToSqlite(c.device, nullptr, 0, bytes, length);
    } else {
      StoreJT808RecordToSqlite(c.device, nullptr, 0, bytes, length);
    }
  }
  StoreJT808RecordToSqlite("short", nullptr, 0, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(
      files.Console().CountWith("position record of 1 bytes is shorter than 88 bytes, dropped"),
      1u);

  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.device);
    EXPECT_EQ(rows[i].gpstime, "2019-10-10 23:59:58");
    // -22.54321 degrees times 10^6 gives -22543210, and 113.9 gives 113900000. The speed 59.9 is
    // truncated to 59.
    EXPECT_EQ(rows[i].lat, -22543210);
    EXPECT_EQ(rows[i].lng, 113900000);
    EXPECT_EQ(rows[i].gnssvalid, c.gnssValid);
    const Blob blob = DecodeBlob(rows[i].blob);
    EXPECT_EQ(blob.type, c.taxi ? SDTYPE_TAXI_GPS : SDTYPE_JT808_GPS);
    EXPECT_EQ(blob.altitude, 12);
    EXPECT_EQ(blob.speed, 59);
    EXPECT_EQ(blob.direction, 181);
    const std::vector<daytest::Item> expected = {
        {256, PlateItem("\xE4\xBA\xAC"
                        "A12345")},  // UTF-8
        {257, "\x02"},
        {270, LE32Bytes(c.status)},
        {271, LE32Bytes(0x100)},
        {261, LE32Bytes(1234)},
        {272, "\x01"},
        {273, "\x01"},  // low byte of the batch word
        {274, std::string(80, '\0')},
        {0x02, FromHex("0064")},
    };
    ASSERT_EQ(blob.items.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(blob.items[k].id, expected[k].id);
      EXPECT_EQ(blob.items[k].data, expected[k].data) << expected[k].id;
    }
  }
}

TEST_F(JT808TrackConvertersTest, GatewayValuesBeyondTheFieldsAreHeldAtTheirEnds) {
  struct Case {
    const char* device;
    double latitude;
    float speed;
    int32_t lat;
    uint16_t speedField;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A latitude whose scaled value passes the int32 range is held at INT32_MAX or INT32_MIN. A
  // speed above 65535 is held at 65535 and a negative one at 0. NaN gives 0 in both fields. The
  // time keeps these rows in the 2019-10-10 file.
  const Case cases[] = {{"huge", 1e10, 1e6f, INT32_MAX, 65535},
                        {"negative", -1e10, -5.0f, INT32_MIN, 0},
                        {"no number", nan, std::numeric_limits<float>::quiet_NaN(), 0, 0}};
  for (const Case& c : cases) {
    tagJT808Position position;
    position.latitude = c.latitude;
    position.speed = c.speed;
    position.time = SYSTEMTIME{2019, 10, 4, 10, 8, 0, 0, 0};
    std::string record(tagJT808Position::SIZE, '\0');
    position.Write(reinterpret_cast<uint8_t*>(&record[0]));
    StoreJT808RecordToSqlite(c.device, nullptr, 0, reinterpret_cast<const uint8_t*>(record.data()),
                             static_cast<uint32_t>(record.size()));
  }
  const std::vector<Row> rows = Write();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].device);
    EXPECT_EQ(rows[i].lat, cases[i].lat);
    EXPECT_EQ(DecodeBlob(rows[i].blob).speed, cases[i].speedField);
  }
}

}  // namespace
