// The track record: its blob laid out by offset as the day files store it,
// the item buffer's growth, the blob buffer's growth, and the device-number
// field of the header.
#include "dataserver/storage/SqlData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dataserver/storage/DayFile.h"

namespace {

using daytest::DecodeBlob;

std::string BlobOf(SqlData& record) {
  // Starts at -1 so the test would notice if GetBlob did not set the size; the string copies
  // exactly that many bytes, embedded zeros included.
  int size = -1;
  const uint8_t* blob = record.GetBlob(&size);
  return std::string(reinterpret_cast<const char*>(blob), static_cast<size_t>(size));
}

TEST(SqlDataTest, BlobHoldsTheHeaderByOffsetAndTheItemsBackToBack) {
  SqlData record;
  // Defaults: gnssValid is 1, the item buffer holds 1024 bytes, and there is no blob buffer until
  // GetBlob first builds one.
  EXPECT_EQ(record.gnssValid, 1);
  EXPECT_EQ(record.GetItemCapacity(), 1024);
  EXPECT_EQ(record.GetBlobCapacity(), 0);

  tagSqlDataHeader header;
  ASSERT_TRUE(header.SetDevIDNO("13800138000"));
  header.type = SDTYPE_TAXI_GPS;
  header.lat = -30123456;
  header.lng = 116400000;
  header.altitude = 0x1234;
  header.speed = 60;
  header.direction = 359;
  header.gpsTime = 0x89ABCDEF;
  record.SetHeader(header);

  // Without items: 28 bytes, itemBytes 0, both padding pairs zero.
  const std::string empty = BlobOf(record);
  // 28 bytes, and the device number is not among them. After the 4-byte type come lat at offset 4
  // and lng at 8. Offset 12 holds altitude 0x1234 as 34 12, then speed 60 (0x3C) and a zero byte,
  // then direction 359 (0x0167) as 67 01 and two zero bytes. gpsTime sits at 20 and itemBytes at
  // 24.
  EXPECT_EQ(empty, std::string("\x02\x00\x00\x00", 4) +
                       LE32Bytes(static_cast<uint32_t>(-30123456)) + LE32Bytes(116400000) +
                       std::string("\x34\x12\x3C\x00\x67\x01\x00\x00", 8) +
                       LE32Bytes(0x89ABCDEF) + LE32Bytes(0));

  // Each item is a 2-byte little-endian id, a 1-byte length, then the data. Id 300 (0x012C) gives
  // 2C 01 00, so 3 + 4 + 7 = 14 bytes, which is the itemBytes value at offset 24.
  record.AddItem(300, 0, nullptr);  // an item of length 0 takes 3 bytes
  record.AddItem(257, 1, "\x02");
  record.AddItem(0x01, 4, "\x00\x00\x30\x39");
  const std::string blob = BlobOf(record);
  EXPECT_EQ(blob.size(), 28u + 3 + 4 + 7);
  EXPECT_EQ(blob.substr(24), LE32Bytes(14) + std::string("\x2C\x01\x00"
                                                       "\x01\x01\x01\x02"
                                                       "\x01\x00\x04\x00\x00\x30\x39",
                                                       14));
  const daytest::Blob decoded = DecodeBlob(blob);
  EXPECT_EQ(decoded.type, SDTYPE_TAXI_GPS);
  EXPECT_EQ(decoded.lat, -30123456);
  EXPECT_EQ(daytest::ItemIds(decoded), (std::vector<uint16_t>{300, 257, 1}));

  // Reset forgets the items and keeps the rest of the header.
  record.Reset();
  EXPECT_EQ(BlobOf(record), empty);
}

TEST(SqlDataTest, ItemBufferGrowsToTheNeedPlus200AndKeepsItsItems) {
  SqlData record;
  record.SetHeader(tagSqlDataHeader());
  std::string expected;
  // Four items of 255 bytes fill 1032 bytes: the fourth does not fit 1024.
  for (int i = 0; i < 4; ++i) {
    const std::string data(255, static_cast<char>('a' + i));
    record.AddItem(static_cast<uint16_t>(1000 + i), 255, data.data());
    expected += std::string{static_cast<char>((1000 + i) & 0xFF),
                            static_cast<char>((1000 + i) >> 8), static_cast<char>(255)} +
                data;
    EXPECT_EQ(record.GetItemCapacity(), i < 3 ? 1024 : 1032 + 200) << "after item " << i;
  }
  EXPECT_EQ(record.Header().itemBytes, 1032);
  EXPECT_EQ(BlobOf(record).substr(28), expected);
}

TEST(SqlDataTest, BlobBufferIsReplacedBy100BytesMoreThanTheNewSize) {
  SqlData record;
  record.SetHeader(tagSqlDataHeader());
  record.AddItem(1, 10, "0123456789");
  BlobOf(record);
  // The first GetBlob sizes the buffer at 28 header bytes + 13 item bytes (3 + 10) + 100 = 141.
  EXPECT_EQ(record.GetBlobCapacity(), 28 + 13 + 100);
  // Still fits: the buffer stays.
  record.AddItem(2, 90, std::string(90, 'x').data());
  BlobOf(record);
  EXPECT_EQ(record.GetBlobCapacity(), 28 + 13 + 100);
  // 203 more bytes make 337, past 141, so the buffer is replaced at 337 + 100 = 437.
  record.AddItem(3, 200, std::string(200, 'y').data());
  const std::string blob = BlobOf(record);
  EXPECT_EQ(record.GetBlobCapacity(), 28 + 13 + 93 + 203 + 100);
  EXPECT_EQ(daytest::ItemIds(DecodeBlob(blob)), (std::vector<uint16_t>{1, 2, 3}));
}

TEST(SqlDataTest, HeaderItemCountOutsideTheBufferIsNotTakenOver) {
  SqlData record;
  tagSqlDataHeader header;
  // -1 is negative and 1025 is one past the 1024-byte item buffer; each is reset to 0 rather than
  // copied, and the blob stays 28 bytes.
  for (int32_t bogus : {-1, 1025, 0x7FFFFFF0}) {
    header.itemBytes = bogus;
    record.SetHeader(header);
    EXPECT_EQ(record.Header().itemBytes, 0) << bogus;
    EXPECT_EQ(BlobOf(record).size(), 28u);
  }
}

TEST(SqlDataTest, DeviceNumberLongerThan39CharactersIsRefusedNotCut) {
  struct Case {
    const char* device;
    bool taken;
  };
  const std::string n39(39, '7');
  const std::string n40(40, '7');
  const Case cases[] = {
      {"13800138000", true}, {n39.c_str(), true}, {n40.c_str(), false}, {nullptr, false}};
  for (const Case& c : cases) {
    tagSqlDataHeader header;
    // Filling the field with 'x' first shows that a refusal (40 characters, or null) writes an
    // empty string instead of leaving old bytes; 39 characters is the longest number accepted.
    std::memset(header.devIDNO, 'x', sizeof(header.devIDNO));
    EXPECT_EQ(header.SetDevIDNO(c.device), c.taken) << (c.device ? c.device : "null");
    EXPECT_EQ(std::string(header.devIDNO), c.taken ? std::string(c.device) : std::string());
  }
}

}  // namespace
