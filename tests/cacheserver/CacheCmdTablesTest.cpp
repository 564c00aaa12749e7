// The cache handlers behind the data server's own intake: gateway messages go
// through the channel's drain (the sub-package assembler, the packet walk and
// the batch splitter) into the cache writer, and the gps cache file is read
// back by offset.
#include "cacheserver/CacheCmdTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cacheserver/CCacheDataThread.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "framework/xFileLog.h"
#include "tests/cacheserver/GpsCacheFiles.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/HexBytes.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace cachetest;
using gwtest::BatchBody;
using gwtest::LocationItem;
using gwtest::MakePacket;
using gwtest::SplitUpload;

// The intake's process-wide objects as the cache server constructs them.
CRedisDevStatusCmd g_devStatusCmd(CacheCmdTable, CACHE_CMD_TABLE_COUNT, CacheTaxiCmdTable,
                                  CACHE_TAXI_CMD_TABLE_COUNT, CacheJT808BatchGpsData);
// As a global it lives across every test in this file, so whatever it keeps between messages is
// shared by all cases, including the split uploads.
CJT808SubPackageAssembler g_subPackageAssembler;
// Feed pushes into this channel and drains it. Together with the two objects above, it is built
// before any test runs.
CRedisSubscribeChannel g_channel;

// A gateway kind that is neither GW_KIND_JT808 nor GW_KIND_TAXI. The LocationReportOfAnotherKind
// case shows that a location report of this kind is still cached as kJT808Position.
constexpr uint32_t kOwnKind = 0x07000000;
// Packets built without a device argument are expected as Dev32(kDev), so this has to match the
// number MakePacket puts in the header by default.
const std::string kDev = "13800138000";

// Recognisable payload bytes of the given length.
std::string Payload(size_t length, char fill) {
  std::string bytes(length, fill);
  // Every seventh byte gets the low byte of its index: bytes 0, 7 and 14 become 0x00, 0x07 and
  // 0x0E, and the rest stay `fill`. A shifted or cut copy of the payload therefore no longer
  // compares equal.
  for (size_t i = 0; i < length; i += 7) bytes[i] = static_cast<char>(i & 0xFF);
  return bytes;
}

// The packages of a split upload in the given order of their indexes.
std::vector<std::string> Packages(const std::vector<std::string>& packages,
                                  const std::vector<size_t>& indexes) {
  std::vector<std::string> ordered;
  // Indexes are 1-based like package numbers, and at() throws for one outside the split. Indexes
  // {1, 3, 3} give the first, the third and the third again.
  for (size_t index : indexes) ordered.push_back(packages.at(index - 1));
  return ordered;
}

// root_ is declared first, so it exists before log_ and writer_ are constructed. The writer's
// Windows-style directory is the one Dir() maps under that root.
class CacheIntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log gets an empty directory and the file name Brindox.txt.
    log_.Init(L"", L"Brindox.txt");
    // The directory is made before any feed, because the writer puts gps_1.cache here.
    fs::create_directories(Dir());
  }

  fs::path Dir() const { return root_.Native("drives/c/gZORVStore/CacheData"); }

  // Queues the messages and drains them as a worker does, then flushes.
  void Feed(const std::vector<std::string>& messages) {
    // ProcData drains the queue on the test's own thread, so messages reach the writer in push
    // order. Flush then writes out what is pending, so Written() and FileNames() see it.
    for (const std::string& m : messages) g_channel.PushData(m.data(), static_cast<int>(m.size()));
    g_channel.ProcData();
    writer_.Flush();
  }
  // Decodes gps_1.cache by offset; a partial record at the end is simply left out.
  std::vector<CacheRecord> Written() const { return ReadCacheFile(Dir() / "gps_1.cache"); }

  TempPlatformRoot root_{"Trossel"};
  xFileLog log_;
  CCacheDataThread writer_{"C:\\gZORVStore\\CacheData\\"};
};

// An empty `records` does not mean an empty file: the case then expects no file at all in the
// directory.
struct IntakeCase {
  const char* name;
  std::vector<std::string> messages;
  std::vector<CacheRecord> records;
};

// Gives gtest only the case name to print, instead of the bytes of every message.
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }

class CacheHandlerTest : public CacheIntakeTest, public testing::WithParamInterface<IntakeCase> {};

TEST_P(CacheHandlerTest, KeepsWhatItRecognisesWhole) {
  const IntakeCase& c = GetParam();
  Feed(c.messages);
  if (c.records.empty()) {
    // A dropped message must not even create a cache file.
    EXPECT_TRUE(FileNames(Dir()).empty());
  } else {
    EXPECT_EQ(Written(), c.records);
  }
}

const std::string kPosition = Payload(100, 'p');
const std::string kOwnGps = Payload(150, 'o');
const std::string kTaxi = Payload(120, 't');
// LocationItem(5) padded out to exactly 2048 bytes in total, so this one batch item holds 2048
// bytes.
const std::string kItem2048 = LocationItem(5) + Payload(2048 - LocationItem(5).size(), 'i');
// 31 characters, which together with its NUL fill the 32-byte device field exactly.
const std::string kDev31(31, '7');

// The 953/952 pair marks the driver-operation boundary: 953 bytes are kept and 952 are dropped.
// The 31/32 pair does the same for the device number. The last argument names each generated test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Messages, CacheHandlerTest,
    testing::Values(
        IntakeCase{"JT808LocationReport",
                   {MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, kPosition).Bytes()},
                   {{kJT808Position, Dev32(kDev), kPosition}}},
        IntakeCase{"LocationReportOfAnotherKind",
                   {MakePacket(kOwnKind, JT808_MSG_LOCATION, kPosition).Bytes()},
                   {{kJT808Position, Dev32(kDev), kPosition}}},
        IntakeCase{"OwnProtocolPosition",
                   {MakePacket(kOwnKind, GW_CMD_DEV_GPS, kOwnGps).Bytes()},
                   {{kOwnProtocolPosition, Dev32(kDev), kOwnGps}}},
        IntakeCase{"TaxiLocationReport",
                   {MakePacket(GW_KIND_TAXI, JT808_MSG_LOCATION, kTaxi).Bytes()},
                   {{kTaxiPosition, Dev32(kDev), kTaxi}}},
        IntakeCase{"DriverOperationOf953Bytes",
                   {MakePacket(kOwnKind, GW_CMD_DRIVER_OPERATION, Payload(953, 'd')).Bytes()},
                   {{kDriverOperation, Dev32(kDev), Payload(953, 'd')}}},
        IntakeCase{"DriverOperationOf952BytesIsDropped",
                   {MakePacket(kOwnKind, GW_CMD_DRIVER_OPERATION, Payload(952, 'd')).Bytes()},
                   {}},
        IntakeCase{"MessagesOfNoCacheTableRow",
                   {MakePacket(GW_KIND_TAXI, GW_CMD_DEV_GPS, kOwnGps).Bytes(),
                    MakePacket(kOwnKind, GW_CMD_DEV_ALARM, kOwnGps).Bytes(),
                    MakePacket(GW_KIND_TAXI, GW_CMD_TAXI_STATISTIC, kTaxi).Bytes(),
                    MakePacket(kOwnKind, GW_CMD_DEV_ONLINE, "").Bytes()},
                   {}},
        IntakeCase{"TwoPacketsOfOneMessageInOrder",
                   {MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, kPosition, "first").Bytes() +
                    MakePacket(GW_KIND_TAXI, JT808_MSG_LOCATION, kTaxi, "second").Bytes()},
                   {{kJT808Position, Dev32("first"), kPosition},
                    {kTaxiPosition, Dev32("second"), kTaxi}}},
        IntakeCase{"WholeBatchWithAnItemOf2048Bytes",
                   {MakePacket(GW_KIND_JT808, JT808_MSG_BATCH_LOCATION,
                               BatchBody({LocationItem(1), kItem2048, LocationItem(3)}))
                        .Bytes()},
                   {{kJT808BatchItem, Dev32(kDev), LocationItem(1)},
                    {kJT808BatchItem, Dev32(kDev), kItem2048},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(3)}}},
        // Cut inside the second item's length field and inside the third item.
        IntakeCase{"SplitBatch",
                   SplitUpload(BatchBody({LocationItem(1), LocationItem(2), LocationItem(3)}),
                               {3 + 42 + 1, 3 + 84 + 20}),
                   {{kJT808BatchItem, Dev32(kDev), LocationItem(1)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(2)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(3)}}},
        // Packages resent and out of order are placed by their index.
        IntakeCase{"SplitBatchReorderedAndResent",
                   Packages(SplitUpload(BatchBody({LocationItem(1), LocationItem(2),
                                                   LocationItem(3), LocationItem(4)}),
                                        {3 + 42 + 1, 3 + 84 + 20, 3 + 126 + 30}),
                            {1, 3, 3, 4, 2, 2, 4}),
                   {{kJT808BatchItem, Dev32(kDev), LocationItem(1)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(2)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(3)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(4)}}},
        // A first package resent after the others of its upload.
        IntakeCase{"SplitBatchFirstPackageLast",
                   Packages(SplitUpload(BatchBody({LocationItem(5), LocationItem(6),
                                                   LocationItem(7), LocationItem(8)}),
                                        {3 + 42 + 1, 3 + 84 + 20, 3 + 126 + 30}),
                            {2, 3, 4, 1}),
                   {{kJT808BatchItem, Dev32(kDev), LocationItem(5)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(6)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(7)},
                    {kJT808BatchItem, Dev32(kDev), LocationItem(8)}}},
        // The NUL takes the field's last byte.
        IntakeCase{"DeviceNumberOf31Characters",
                   {MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, kPosition, kDev31).Bytes()},
                   {{kJT808Position, kDev31 + std::string(1, '\0'), kPosition}}},
        IntakeCase{"DeviceNumberOf32CharactersIsDropped",
                   {MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, kPosition, kDev31 + "8").Bytes()},
                   {}}),
    [](const testing::TestParamInfo<IntakeCase>& info) { return std::string(info.param.name); });

// 45 bytes is 4 for the type, 32 for the device field, 4 for the length and 5 for the data.
TEST_F(CacheIntakeTest, LocationReportMakesThe45ByteRecord) {
  // The device number, its NUL, and 20 more bytes of the header's field.
  const std::string field = kDev + std::string(1, '\0') + "ABCDEFGHIJKLMNOPQRST";
  // The 32-byte field holds 11 digits, a NUL and 20 letters, so the record shows whether the
  // header field is copied whole or only up to the NUL.
  Feed({MakePacket(GW_KIND_JT808, JT808_MSG_LOCATION, FromHex("0102030405"), field).Bytes()});

  const std::string file = ReadFileText(Dir() / "gps_1.cache");
  // The expected bytes show type 1 and length 5, little-endian, and the letters after the NUL kept
  // as they came.
  EXPECT_EQ(file, FromHex("01000000"
                          "3133383030313338303030" "00" "4142434445464748494A4B4C4D4E4F5051525354"
                          "05000000"
                          "0102030405"));
  ASSERT_EQ(file.size(), 45u);
  // The same record read back by offset, the way GpsCacheFiles.h reads every record.
  EXPECT_EQ(ReadLEAt(file, 0, 4), 1u);
  EXPECT_EQ(file.substr(4, 32), field);
  EXPECT_EQ(ReadLEAt(file, 36, 4), 5u);
  EXPECT_EQ(file.substr(40), FromHex("0102030405"));
}

}  // namespace
