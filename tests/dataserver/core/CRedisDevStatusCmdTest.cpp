// The packet walk and table dispatch of CRedisDevStatusCmd, and the splitter
// of JT/T 808 batch uploads.
#include "dataserver/core/CRedisDevStatusCmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "dataserver/core/DevCmdTables.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/ConsoleCapture.h"

namespace {

using namespace gwtest;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Each test starts with an empty Recorder and notes how many pool nodes are in use; TearDown then
// fails any test that leaves a node out of the pool.
class DevStatusCmd : public ::testing::Test {
 protected:
  // No channel owns the node pool here: give it back before the leak check.
  static void TearDownTestSuite() { DestroyRedisCmdBufferPool(); }
  void SetUp() override {
    Recorder::Instance().Clear();
    inUse_ = GetRedisCmdBufferInUse();
  }
  void TearDown() override {
    EXPECT_EQ(inUse_, GetRedisCmdBufferInUse()) << "nodes not returned to the pool";
  }
  // Names gives the handler labels in call order, and Items gives the recorded payload bytes,
  // which for batch uploads are the items split out of the body.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Call& c : Recorder::Instance().Calls()) names.push_back(c.what);
    return names;
  }
  std::vector<std::string> Items() {
    std::vector<std::string> items;
    for (const Call& c : Recorder::Instance().Calls()) items.push_back(c.bytes);
    return items;
  }

  // RecordItem is the item processor, so each item that ProcBatchGpsPackage rebuilds shows up as
  // one recorded call.
  CRedisDevStatusCmd cmd_{kTestDevTable, 3, kTestTaxiTable, 1, RecordItem};
  ConsoleCapture console_;
  int64_t inUse_ = 0;
};

// Tests copy this alarm packet and change its msgId, devIDNO or lengthField to get the other
// shapes they need.
Packet Alarm(const std::string& payload = "\x01\x02\x03") {
  Packet p;
  p.kind = 0x07000000;
  p.msgId = GW_CMD_DEV_ALARM;
  p.payload = payload;
  return p;
}

// The 98-byte header is read by fixed offset, with little-endian fields: length bytes 62000000
// give 0x62 = 98, and backlog AC0D0000 gives 0x0DAC = 3500. From this layout, the length sits at
// offset 12, the device field fills 68 bytes from offset 16, and the sub-package flag sits at
// offset 84.
TEST(GwPacketHeader, ReadsEveryFieldByOffset) {
  const std::string bytes = FromHex(
      "00000003 04070000 01000000 62000000"               // kind, id, -, length 98
      "3133383030313338303030 00 4142434445464748"        // "13800138000", NUL, leftovers
      "000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000"
      "0100 0300 0200 AC0D0000 00000000");                // flag, total, index, backlog 3500
  ASSERT_EQ(98u, bytes.size());
  tagGwPacketHeader header;
  ASSERT_TRUE(header.Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(GW_KIND_JT808, header.kind);
  EXPECT_EQ(JT808_MSG_BATCH_LOCATION, header.msgId);
  EXPECT_EQ(98u, header.length);
  EXPECT_STREQ("13800138000", header.devIDNO);
  EXPECT_EQ(1, header.subPackageFlag);
  EXPECT_EQ(3, header.packageTotal);
  EXPECT_EQ(2, header.packageIndex);
  EXPECT_EQ(3500u, header.backlogCount);
  // Read needs the whole header; one byte short fails.
  EXPECT_FALSE(header.Read(reinterpret_cast<const uint8_t*>(bytes.data()), 97));
}

// In every case the result is 1 exactly when at least one packet was dispatched. A length field
// below the header size or past the end stops the walk without a log line, and packets after it
// are lost. Only a tail shorter than a header prints the "not enough" line.
TEST_F(DevStatusCmd, WalksBackToBackPacketsAndDispatchesByKindAndId) {
  Packet taxi;
  taxi.kind = GW_KIND_TAXI;
  taxi.msgId = GW_CMD_TAXI_STATISTIC;
  taxi.payload = std::string(124, '\x11');
  Packet taxiIdOtherKind = taxi;
  taxiIdOtherKind.kind = 0x07000000;
  Packet location;  // JT/T 808 location report: no row in the data server
  location.msgId = JT808_MSG_LOCATION;
  location.payload = std::string(28, '\0');
  Packet fence = Alarm("\x09");
  fence.msgId = GW_CMD_DEV_FENCE_INFO;
  Packet longLength = Alarm();
  longLength.lengthField = 500;  // past the end
  Packet shortLength = Alarm();
  shortLength.lengthField = 90;

  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> dispatched;
    int result;
    bool notEnoughLine;
  } cases[] = {
      {"two packets in order", Alarm().Bytes() + fence.Bytes(), {"alarm", "fence"}, 1, false},
      {"97 bytes", Alarm().Bytes().substr(0, 97), {}, 0, true},
      {"whole packet and 50 stray bytes", Alarm().Bytes() + std::string(50, '\x7F'), {"alarm"}, 1,
       true},
      {"length 90 stops silently", fence.Bytes() + shortLength.Bytes() + Alarm().Bytes(),
       {"fence"}, 1, false},
      {"length past the end stops silently", longLength.Bytes() + Alarm().Bytes(), {}, 0, false},
      {"taxi kind reaches the taxi row", taxi.Bytes(), {"taxi-statistic"}, 1, false},
      {"taxi id under another kind matches nothing", taxiIdOtherKind.Bytes(), {}, 0, false},
      {"JT/T 808 0x0200 matches nothing", location.Bytes(), {}, 0, false},
      {"empty message", "", {}, 0, false},
  };
  // Each case gets a fresh recorder and console, and its node is freed before checking, so
  // TearDown's pool count also covers every case.
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    console_.Clear();
    RedisCmdBuffer_S* node = MakeNode(c.message);
    EXPECT_EQ(c.result, cmd_.ProcRedisData(node)) << c.name;
    FreeRedisCmdBuffer(node);
    EXPECT_EQ(c.dispatched, Names()) << c.name;
    // The expected line is a bracketed date and time, then a bracketed number of at least five
    // digits, then the message.
    if (c.notEnoughLine) {
      ASSERT_EQ(1u, console_.Lines().size()) << c.name;
      EXPECT_THAT(console_.Lines()[0], MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]\[[0-9]{5,}\] redis data len is not enough\.
)"))
          << c.name;
    } else {
      EXPECT_TRUE(console_.Lines().empty()) << c.name;
    }
  }
}

// The device number keeps its non-ASCII bytes, and the payload keeps its embedded NUL. This shows
// handlers get the payload by length, not as a C string.
TEST_F(DevStatusCmd, HandlersGetDeviceHeaderAndPayload) {
  Packet alarm = Alarm(std::string("\xAA\x00\xBB", 3));
  alarm.devIDNO = "\xBE\xA9" "A12345";
  alarm.backlog = 3600;
  std::string message = alarm.Bytes();
  cmd_.ProcRedisData(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  std::vector<Call> calls = Recorder::Instance().Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(alarm.devIDNO, calls[0].devIDNO);
  EXPECT_EQ(GW_CMD_DEV_ALARM, calls[0].msgId);
  EXPECT_EQ(std::string("\xAA\x00\xBB", 3), calls[0].bytes);
}

// 31 characters is the longest device number taken. The 32-byte and 68-byte fields have no
// terminating NUL in the kept bytes, so each packet is dropped with its own console line. The walk
// still goes on to the valid packet behind them.
TEST_F(DevStatusCmd, OverLongDeviceNumberIsDroppedNeverCut) {
  Packet longest = Alarm();
  longest.devIDNO = std::string(31, '7');
  Packet tooLong = Alarm();
  tooLong.devIDNO = std::string(32, '8');  // no NUL within the 32 kept bytes
  Packet fieldFull = Alarm();
  fieldFull.devIDNO = std::string(68, '9');  // no NUL anywhere in the field
  std::string message = tooLong.Bytes() + fieldFull.Bytes() + longest.Bytes();
  EXPECT_EQ(1, cmd_.ProcRedisData(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  std::vector<Call> calls = Recorder::Instance().Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(std::string(31, '7'), calls[0].devIDNO);
  ASSERT_EQ(2u, console_.Lines().size());
  EXPECT_THAT(console_.Lines()[0], ::testing::HasSubstr("devIDNO longer than 31 characters"));
}

// The rows are checked in table order. Then the default-constructed processor must take a packet
// for each id, while the taxi id under the JT/T 808 kind returns 0.
TEST_F(DevStatusCmd, DataServerTablesListTheDesignedIdsInOrder) {
  std::vector<uint32_t> devIds, taxiIds;
  for (const tagGwCmdHandler& row : DevCmdTable) devIds.push_back(row.msgId);
  for (const tagGwCmdHandler& row : TaxiCmdTable) taxiIds.push_back(row.msgId);
  EXPECT_THAT(devIds, ElementsAre(0x07000002u, 0x04000001u, 0x05000003u, 0x05000004u, 0x05000007u));
  EXPECT_THAT(taxiIds, ElementsAre(0x04000030u));

  // The default processor dispatches through them; every handler takes its packet.
  CRedisDevStatusCmd dataServer;
  for (uint32_t id : devIds) {
    Packet p = Alarm();
    p.msgId = id;
    std::string bytes = p.Bytes();
    EXPECT_EQ(1, dataServer.ProcRedisData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        << std::hex << id;
  }
  Packet taxi;
  taxi.kind = GW_KIND_TAXI;
  taxi.msgId = GW_CMD_TAXI_STATISTIC;
  std::string bytes = taxi.Bytes();
  EXPECT_EQ(1, dataServer.ProcRedisData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  taxi.kind = GW_KIND_JT808;
  bytes = taxi.Bytes();
  EXPECT_EQ(0, dataServer.ProcRedisData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// --- batch splitting -------------------------------------------------------

const std::vector<std::string> kThreeItems = {LocationItem(1), LocationItem(2), LocationItem(3)};

// With a default Packet, each item gets the header's device number "13800138000".
TEST_F(DevStatusCmd, WholeUploadGivesItsItemsInOrder) {
  Packet whole;
  whole.payload = BatchBody(kThreeItems);
  RedisCmdBuffer_S* chain = MakeChain({whole.Bytes()});
  EXPECT_EQ(1, cmd_.ProcBatchGpsPackage(chain));
  FreeChainNodes(chain);
  EXPECT_EQ(kThreeItems, Items());
  for (const Call& c : Recorder::Instance().Calls()) EXPECT_EQ("13800138000", c.devIDNO);
}

// The body opens with a 3-byte head whose first two bytes are a big-endian count, which BEBytes(5,
// 2) overwrites. Each item then takes 42 bytes with its length field, so 3 + 42 + 1 ends one byte
// into the second length field. In a whole upload, a 2049-byte item is still taken.
TEST_F(DevStatusCmd, WholeUploadStopsAtTheFirstItemThatDoesNotFit) {
  std::string body = BatchBody(kThreeItems);
  struct Case {
    const char* name;
    std::string payload;
    size_t items;
  } cases[] = {
      {"count larger than the items", BEBytes(5, 2) + body.substr(2), 3},
      {"last item cut short", body.substr(0, body.size() - 1), 2},
      {"length field cut", body.substr(0, 3 + 42 + 1), 1},
      {"two bytes", body.substr(0, 2), 0},
      {"2049-byte item that fits", BatchBody({std::string(2049, '\x5A')}), 1},
  };
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    Packet whole;
    whole.payload = c.payload;
    RedisCmdBuffer_S* chain = MakeChain({whole.Bytes()});
    cmd_.ProcBatchGpsPackage(chain);
    FreeChainNodes(chain);
    EXPECT_EQ(c.items, Recorder::Instance().Count()) << c.name;
  }
}

// Every way of cutting the upload into two or three packages rebuilds the
// same three items exactly once: length fields split one byte per package,
// items spread over three packages, packages ending on an item boundary.
TEST_F(DevStatusCmd, SplitUploadRebuildsItemsCutAnywhere) {
  // Every single cut from offset 3, where the first package holds at least the head, is tried,
  // then every pair a ≤ b. ASSERT stops at the first failing cut so one fault does not flood the
  // log.
  const std::string body = BatchBody(kThreeItems);
  for (size_t a = 3; a <= body.size(); ++a) {
    Recorder::Instance().Clear();
    RedisCmdBuffer_S* chain = MakeChain(SplitUpload(body, {a}));
    cmd_.ProcBatchGpsPackage(chain);
    FreeChainNodes(chain);
    ASSERT_EQ(kThreeItems, Items()) << "cut at " << a;
  }
  for (size_t a = 3; a <= body.size(); ++a) {
    for (size_t b = a; b <= body.size(); ++b) {
      Recorder::Instance().Clear();
      RedisCmdBuffer_S* chain = MakeChain(SplitUpload(body, {a, b}));
      cmd_.ProcBatchGpsPackage(chain);
      FreeChainNodes(chain);
      ASSERT_EQ(kThreeItems, Items()) << "cuts at " << a << ", " << b;
    }
  }
}

TEST_F(DevStatusCmd, SplitUploadNamedCases) {
  const std::string body = BatchBody(kThreeItems);
  // A cut at secondLength + 1 puts one byte of that length field in each package. Cuts at +12 and
  // +30 spread the second item's bytes over three packages.
  const size_t secondLength = 3 + 42;  // offset of the second item's length field
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"second length field straddles the packages", {secondLength + 1}},
      {"second item over three packages", {secondLength + 12, secondLength + 30}},
      {"package holding only the count", {3}},
  };
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    RedisCmdBuffer_S* chain = MakeChain(SplitUpload(body, c.cuts));
    cmd_.ProcBatchGpsPackage(chain);
    FreeChainNodes(chain);
    EXPECT_EQ(kThreeItems, Items()) << c.name;
  }
}

// In a split upload, an item longer than 2048 bytes ends the upload: items before it are kept and
// nothing after it is. This happens whether its length field arrives whole or one byte at a time.
// An item of exactly 2048 bytes is still taken.
TEST_F(DevStatusCmd, SplitUploadEndsAtAnItemLongerThan2048) {
  const std::string big(2049, '\x5A');
  struct Case {
    const char* name;
    std::string body;
    std::vector<size_t> cuts;
    size_t items;
  } cases[] = {
      {"2049 in the first package", BatchBody({big, LocationItem(1)}), {1000}, 0},
      {"2049 after a whole item", BatchBody({LocationItem(1), big}), {1000}, 1},
      {"2049 length carried whole", BatchBody({LocationItem(1), big}), {3 + 42 + 2}, 1},
      {"2049 length carried one byte", BatchBody({LocationItem(1), big}), {3 + 42 + 1}, 1},
      {"2048 is still taken", BatchBody({LocationItem(1), std::string(2048, 'Z')}), {1000}, 2},
  };
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    RedisCmdBuffer_S* chain = MakeChain(SplitUpload(c.body, c.cuts));
    cmd_.ProcBatchGpsPackage(chain);
    FreeChainNodes(chain);
    EXPECT_EQ(c.items, Recorder::Instance().Count()) << c.name;
  }
}

// A cut at 60 leaves the first item (bytes 3 to 45) whole in packets[0], so a broken second
// package still yields 1. PutLE32 at offset 12 overwrites the length field, and PutLE16 at offset
// 84 sets the sub-package flag to 2. A repeated first package restarts the upload: 1 item from the
// first copy plus 3 from the fresh upload gives 4.
TEST_F(DevStatusCmd, BadChainNodesEndTheChainSafely) {
  const std::string body = BatchBody(kThreeItems);
  std::vector<std::string> packets = SplitUpload(body, {60});
  std::string lengthPastNode = packets[1];
  PutLE32(lengthPastNode, 12, 5000);
  std::string unknownFlag = packets[1];
  PutLE16(unknownFlag, 84, 2);
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    size_t items;
  } cases[] = {
      {"second package claims more bytes than it has", {packets[0], lengthPastNode}, 1},
      {"second package with flag 2 is skipped", {packets[0], unknownFlag}, 1},
      {"header cut short", {packets[0], packets[1].substr(0, 50)}, 1},
      {"first package repeated: starts afresh", {packets[0], packets[0], packets[1]}, 4},
      // An upload handed back behind the one it replaced is parsed on its own.
      {"the next upload behind a bad package", {packets[0], lengthPastNode, packets[0], packets[1]},
       4},
  };
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    RedisCmdBuffer_S* chain = MakeChain(c.chain);
    cmd_.ProcBatchGpsPackage(chain);
    FreeChainNodes(chain);
    EXPECT_EQ(c.items, Recorder::Instance().Count()) << c.name;
  }
}

// An item processor that fails (later ones store into MongoDB and may throw)
// ends the chain; the carry buffer still goes back to the pool.
int ThrowingItem(const char*, const uint8_t*, uint32_t) { throw std::runtime_error("item failure"); }

// ThrowingItem throws on every item, so the exception leaves ProcBatchGpsPackage. The pool count
// must still match afterwards, which means the carry buffer is given back while unwinding. A cut
// at 20 rebuilds the first item from the carry; a cut at 3 puts every item in the later package.
TEST_F(DevStatusCmd, FailingItemProcessorReturnsTheCarryBuffer) {
  CRedisDevStatusCmd throwing(kTestDevTable, 3, kTestTaxiTable, 1, ThrowingItem);
  Packet whole;
  whole.payload = BatchBody(kThreeItems);
  const std::string body = BatchBody(kThreeItems);
  struct Case {
    const char* name;
    std::vector<std::string> packets;
  } cases[] = {
      {"whole upload", {whole.Bytes()}},
      {"item rebuilt from the carry", SplitUpload(body, {20})},
      {"item inside a later package", SplitUpload(body, {3})},
  };
  for (const Case& c : cases) {
    // The count is taken per case, before the chain is built, because the chain's own nodes come
    // from the same pool and are freed only after the call.
    const int64_t before = GetRedisCmdBufferInUse();
    RedisCmdBuffer_S* chain = MakeChain(c.packets);
    EXPECT_THROW(throwing.ProcBatchGpsPackage(chain), std::runtime_error) << c.name;
    FreeChainNodes(chain);
    EXPECT_EQ(before, GetRedisCmdBufferInUse()) << c.name;
  }
}

}  // namespace
