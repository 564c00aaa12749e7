// Taxi driver records on the default path: sign-in, sign-out and trip
// records handed to the record dispatcher as the gps cache replay hands
// them, written by the track writer and read back from the day files (row
// columns, and the blob decoded by offset here): record types, the items in
// their designed order with their bytes, texts without terminators and the
// trip's totals; nothing reaches MongoDB.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/storage/StoreTaxiRecord.h"
#include "dataserver/storage/TaxiTrackConverters.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/support/ByteFields.h"

namespace {

using daytest::Blob;
using daytest::DecodeBlob;
using daytest::ItemIds;
using daytest::Packed;
using daytest::Row;
using taxitest::DriverRecord;
using taxitest::TaxiStoreRoot;
using taxitest::Trip;

// Unlike the MongoDB test's helper, the return value is not checked here; each record is still
// handed over with no header and message id 0, in a buffer of exactly its length.
void Replay(const std::string& device, const std::string& record) {
  const std::vector<uint8_t> exact(record.begin(), record.end());
  StoreTaxiRecord(device.c_str(), nullptr, 0, exact.data(), static_cast<uint32_t>(exact.size()));
}

// The four little-endian bytes of a float's bit pattern, which is how the blob's float items, such
// as 290 to 292 and 294, are compared.
std::string F32Bytes(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return LE32Bytes(bits);
}
// Pads a UTF-8 plate with zeros to the 30-byte field of item 256; the text must be at most 30
// bytes long.
std::string Plate(const std::string& utf8) { return utf8 + std::string(30 - utf8.size(), '\0'); }

// The common items of every driver record up to the certificate code.
std::vector<daytest::Item> CommonItems(const DriverRecord& r) {
  // Item order as the blob carries it: item 258 keeps only the low byte of the status and item 273
  // only the low byte of the batch (0x0102 gives 0x02), item 2 comes before item 1, and the name
  // keeps its GBK bytes because this path does not convert it.
  return {{256, Plate(taxitest::kPlateUtf8)},
          {257, std::string(1, char(r.position.color))},
          {258, std::string(1, char(r.position.status & 0xFF))},
          {272, std::string(1, char(r.position.marker))},
          {273, std::string(1, char(r.position.batch & 0xFF))},
          {2, LEBytes(r.item2, 2)},
          {1, LE32Bytes(r.item1)},
          {275, r.name},
          {276, r.tel},
          {277, r.certificateCode}};
}

// The id sequence is asserted first, so the loop that compares the data never indexes past a blob
// that has fewer items.
void ExpectItems(const Blob& blob, const std::vector<daytest::Item>& expected) {
  std::vector<uint16_t> ids;
  for (const daytest::Item& item : expected) ids.push_back(item.id);
  ASSERT_EQ(ItemIds(blob), ids);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(blob.items[i].data, expected[i].data) << "item " << i << ", id " << expected[i].id;
}

class TaxiTrackConverters : public testing::Test {
 protected:
  TaxiTrackConverters() {
    // A status low byte of 0x01 gives gnssvalid 1 in the row, while the 0x0F00 above it never
    // appears in any item.
    record_.position.status = 0x00000F01;  // fixed; low byte 0x01
    record_.position.alarm = 0x80000004;
    record_.position.marker = 1;
    record_.position.batch = 0x0102;
  }
  // [Trace] MongoDB=0 selects the day-file path and no Redis writer is started, so the totals are
  // only read locally.
  TaxiStoreRoot root_{0};
  DriverRecord record_;
};

TEST_F(TaxiTrackConverters, SignInAndSignOutDifferInTypeAndInThePlaceOfTheBootTime) {
  // A certificate code of 300 characters keeps 300 mod 256 = 44 of them.
  record_.certificateCode = std::string(150, 'C') + std::string(150, 'D');
  // This fence alarm shows up in item 274 of both rows as 6 and then 28 at offset 8 of its 80
  // bytes; the rest of the item stays zero.
  GetFenceAlarmCache()->SetAlarmInfo("taxi-1", 28, 0x0002, 6, 1);
  Replay("taxi-1", taxitest::SignIn(record_, "2019-10-08 07:30"));
  DriverRecord unfixed = record_;
  // A low byte of 0x00 turns both the row's gnssvalid and item 258 to zero for the sign-out.
  unfixed.position.status = 0x00000F00;
  Replay("taxi-1",
         taxitest::SignOut(unfixed, "2019-10-08 07:31", "2019-10-08 19:45", 4, 1.0f, 2.0f));
  EXPECT_TRUE(root_.Find("vehicle", "drivingroute").empty());
  // Both rows fall in the file named after the position block's date and keep their replay order.
  const std::vector<Row> rows = root_.Rows("2019-10-08.dat");
  ASSERT_EQ(rows.size(), 2u);

  std::string slots(80, '\0');
  // Offset 8 of the 80-byte item 274 holds the 6 and then the 28 that were set above.
  slots.replace(8, 8, LE32Bytes(6) + LE32Bytes(28));
  const struct {
    uint16_t type;
    int64_t gnssValid;
    const char* bootTime;
  } expected[] = {{4, 1, "2019-10-08 07:30"}, {1, 0, "2019-10-08 07:31"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].devIDNO, "taxi-1");
    EXPECT_EQ(rows[i].gpstime, "2019-10-08 14:05:30");
    EXPECT_EQ(rows[i].gnssvalid, expected[i].gnssValid);
    const Blob blob = DecodeBlob(rows[i].blob);
    EXPECT_EQ(blob.type, expected[i].type);
    EXPECT_EQ(blob.lat, 22543210);
    EXPECT_EQ(blob.lng, 113900000);
    EXPECT_EQ(blob.altitude, 12);
    EXPECT_EQ(blob.speed, 42);
    EXPECT_EQ(blob.direction, 181);
    EXPECT_EQ(blob.gpsTime, Packed(2019, 10, 8, 14, 5, 30));
    std::vector<daytest::Item> items = CommonItems(record_);
    items[2].data = std::string(1, char(i == 0 ? 0x01 : 0x00));
    // Trace of the 300-character code: 300 mod 256 = 44, so the stored text is the first 44 'C's.
    items[9].data = record_.certificateCode.substr(0, 44);
    items.push_back({278, expected[i].bootTime});
    items.push_back({271, LE32Bytes(0x80000004)});
    items.push_back({274, slots});
    ExpectItems(blob, items);
  }
  // Only the MongoDB path adds a sign-out's working time.
  EXPECT_EQ(taxitest::F32(taxitest::BlockOf(root_.Totals()), 92), 0.0f);
}

TEST_F(TaxiTrackConverters, TripCarriesItsItemsInTheDesignedOrderAndAddsToTheTotals) {
  Trip trip;
  trip.pickUp.lng = 116.3971285;
  trip.pickUp.lat = 39.9087599;
  trip.dropOff.lng = -116.5;
  // Scaled by 1e6 and truncated toward zero, -0.0000019 gives -1, stored as 0xFFFFFFFF, and
  // 116.3971285 gives 116397128.
  trip.dropOff.lat = -0.0000019;
  trip.waitTime = "01 25";
  trip.certificateCode =
      "\xD4\xC1"
      "12345678901234567";                   // fills its 19 bytes: 18 are read
  trip.companyLicense = "ABCDEFGHIJKLMNOP";  // fills its 16 bytes: 15 are read
  Replay("taxi-2", taxitest::Operation(record_, trip));
  EXPECT_TRUE(root_.Find("vehicle", "drivingroute").empty());
  const std::vector<Row> rows = root_.Rows("2019-10-08.dat");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].gnssvalid, 1);
  const Blob blob = DecodeBlob(rows[0].blob);
  EXPECT_EQ(blob.type, SDTYPE_TAXI_OPERATION);
  // The row header takes its values from the record's position block, not from the pick-up or
  // drop-off block.
  EXPECT_EQ(blob.lng, 113900000) << "the header comes from the position block";

  std::vector<daytest::Item> items = CommonItems(record_);
  // The BCD fields are read as decimals: "00 12 34" gives 123.4 and "00 45 60" gives 456.0, and
  // "19 10 08 14 05" becomes "2019-10-08 14:05". Item 277 appears again, this time converted from
  // GBK. Item 274 is all zeros because no fence alarm is set for taxi-2. The two 296 items are the
  // pick-up position followed by the drop-off.
  const std::vector<daytest::Item> tripItems = {
      {271, LE32Bytes(0x80000004)},
      {274, std::string(80, '\0')},
      {283, LE32Bytes(0xFEDCBA98)},
      {284, LE32Bytes(77)},
      {285, std::string(1, '\x03')},
      {286, LE32Bytes(123456)},
      {277, "粤1234567890123456"},
      {287, "ABCDEFGHIJKLMNO"},
      {288, "2019-10-08 14:05"},
      {289, "2019-10-08 15:30"},
      {290, F32Bytes(123.4f)},
      {291, F32Bytes(56.7f)},
      {292, F32Bytes(2.5f)},
      {293, "01:25"},
      {294, F32Bytes(456.0f)},
      {281, LE32Bytes(9)},
      {295, std::string(1, '\x02')},
      {296, LE32Bytes(116397128) + LE32Bytes(39908759)},
      {296, LE32Bytes(static_cast<uint32_t>(-116500000)) + LE32Bytes(static_cast<uint32_t>(-1))},
  };
  items.insert(items.end(), tripItems.begin(), tripItems.end());
  ExpectItems(blob, items);

  // The trip adds the loaded plus the empty mileage at offset 80, the loaded mileage at 84, one
  // trip at 88 and the cost at 96.
  const std::string block = taxitest::BlockOf(root_.Totals());
  EXPECT_NEAR(taxitest::F32(block, 80), 180.1f, 1e-4);
  EXPECT_EQ(taxitest::F32(block, 84), 123.4f);
  EXPECT_EQ(taxitest::I32(block, 88), 1);
  EXPECT_EQ(taxitest::F32(block, 96), 456.0f);
}

}  // namespace
