// Reassembly of split JT/T 808 batch uploads: the assembler's chains, and the
// channel's routing of batch uploads through it to the splitter.
#include "dataserver/core/CJT808SubPackageAssembler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "platform/WinTime.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ShiftedClock.h"

namespace {

using namespace gwtest;

// The process-wide objects the channel reaches, as a program defines them.
CRedisDevStatusCmd g_devStatusCmd(kTestDevTable, 3, kTestTaxiTable, 1, RecordItem);
CJT808SubPackageAssembler g_subPackageAssembler;

std::string Package(const std::string& dev, uint16_t flag, uint16_t total, uint16_t index,
                    const std::string& payload = "\x00\x01\x00") {
  Packet p;
  p.devIDNO = dev;
  p.flag = flag;
  p.total = total;
  p.index = index;
  p.payload = payload;
  return p.Bytes();
}

size_t ChainLength(const RedisCmdBuffer_S* node) {
  size_t n = 0;
  for (; node != nullptr; node = node->next) ++n;
  return n;
}

struct Step {
  std::string dev;
  uint16_t flag, total, index;
  int result;
  size_t delivered;  // nodes handed back in out
};

TEST(SubPackageAssembler, ChainsPerDevice) {
  const std::string a = "13800138000", b = "13900139000";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t keys;
  } cases[] = {
      {"1, 2, 3 of 3", {{a, 1, 3, 1, 0, 0}, {a, 1, 3, 2, 0, 0}, {a, 1, 3, 3, 3, 3}}, 1},
      {"1, 2 of 3 then a new 1 of 4",
       {{a, 1, 3, 1, 0, 0}, {a, 1, 3, 2, 0, 0}, {a, 1, 4, 1, 1, 2}}, 1},
      {"1, 3 of 4 then a new 1: the package behind the gap is not handed back",
       {{a, 1, 4, 1, 0, 0}, {a, 1, 4, 3, 0, 0}, {a, 1, 3, 1, 1, 1}}, 1},
      {"a resent first package is a repeat",
       {{a, 1, 3, 1, 0, 0}, {a, 1, 3, 1, 2, 0}, {a, 1, 3, 2, 0, 0}, {a, 1, 3, 3, 3, 3}}, 1},
      {"2 of 3 opens a chain, 1 comes last",
       {{a, 1, 3, 2, 0, 0}, {a, 1, 3, 3, 0, 0}, {a, 1, 3, 1, 3, 3}}, 1},
      {"3 of 3 opens a chain", {{a, 1, 3, 3, 0, 0}, {a, 1, 3, 1, 0, 0}, {a, 1, 3, 2, 3, 3}}, 1},
      {"copies of a delivered upload: the last waits as a copy, the others are dropped",
       {{a, 1, 2, 1, 0, 0}, {a, 1, 2, 2, 3, 2}, {a, 1, 2, 2, 0, 0}, {a, 1, 2, 1, 2, 0},
        {a, 1, 1, 1, 3, 1}, {a, 1, 1, 1, 2, 0}}, 1},
      {"another total at a middle is dropped, a first of another total replaces",
       {{a, 1, 3, 2, 0, 0}, {a, 1, 4, 3, 2, 0}, {a, 1, 4, 1, 0, 0}, {a, 1, 4, 2, 0, 0},
        {a, 1, 4, 3, 0, 0}, {a, 1, 4, 4, 3, 4}}, 1},
      {"1 of 1 is delivered at once", {{a, 1, 1, 1, 3, 1}, {a, 1, 2, 1, 0, 0}}, 1},
      {"1 of 1 follows the chain it supersedes", {{a, 1, 3, 1, 0, 0}, {a, 1, 1, 1, 1, 2}}, 1},
      {"flag 0 is delivered at once without a chain", {{a, 0, 0, 0, 3, 1}}, 0},
      {"last before a middle waits for it",
       {{a, 1, 3, 1, 0, 0}, {a, 1, 3, 3, 0, 0}, {a, 1, 3, 2, 3, 3}}, 1},
      {"index 0 and index above the total are dropped",
       {{a, 1, 4, 1, 0, 0}, {a, 1, 4, 0, 2, 0}, {a, 1, 4, 7, 2, 0}, {a, 1, 4, 4, 0, 0},
        {a, 1, 4, 3, 0, 0}, {a, 1, 4, 2, 3, 4}}, 1},
      {"total 0 is dropped", {{a, 1, 0, 0, 2, 0}, {a, 1, 0, 1, 2, 0}}, 0},
      {"repeated middles are dropped, the last still delivers",
       {{a, 1, 3, 1, 0, 0}, {a, 1, 3, 2, 0, 0}, {a, 1, 3, 2, 2, 0}, {a, 1, 3, 2, 2, 0},
        {a, 1, 3, 3, 3, 3}}, 1},
      {"1 of 1 takes no middle", {{a, 1, 1, 1, 3, 1}, {a, 1, 1, 2, 2, 0}}, 1},
      {"packages claiming another total are dropped",
       {{a, 1, 3, 1, 0, 0}, {a, 1, 65535, 2, 2, 0}, {a, 1, 2, 2, 2, 0}, {a, 1, 3, 3, 0, 0},
        {a, 1, 3, 2, 3, 3}},
       1},
      {"two devices keep separate chains",
       {{a, 1, 2, 1, 0, 0}, {b, 1, 2, 1, 0, 0}, {b, 1, 2, 2, 3, 2}, {a, 1, 2, 2, 3, 2}}, 2},
  };
  const int64_t inUse = GetRedisCmdBufferInUse();
  for (const Case& c : cases) {
    {
      CJT808SubPackageAssembler assembler;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        RedisCmdBuffer_S* node = MakeNode(Package(s.dev, s.flag, s.total, s.index));
        node->next = node;  // cleared by AddPackage
        RedisCmdBuffer_S* out = reinterpret_cast<RedisCmdBuffer_S*>(1);
        int result = assembler.AddPackage(node, &out);
        EXPECT_EQ(s.result, result) << c.name << ", step " << i;
        EXPECT_EQ(s.delivered, ChainLength(out)) << c.name << ", step " << i;
        if (result == CJT808SubPackageAssembler::ADD_DROP) FreeRedisCmdBuffer(node);
        FreeChainNodes(out);
      }
      EXPECT_EQ(c.keys, assembler.GetChainCount()) << c.name;
    }  // open chains go back to the pool with the assembler
    EXPECT_EQ(inUse, GetRedisCmdBufferInUse()) << c.name;
  }
}

TEST(SubPackageAssembler, DeliveredChainIsInIndexOrder) {
  CJT808SubPackageAssembler assembler;
  RedisCmdBuffer_S* out = nullptr;
  for (uint16_t index : {1, 4, 3, 2})
    assembler.AddPackage(MakeNode(Package("13800138000", 1, 4, index)), &out);
  ASSERT_EQ(4u, ChainLength(out));
  uint16_t expected = 1;
  for (const RedisCmdBuffer_S* node = out; node != nullptr; node = node->next) {
    tagGwPacketHeader header;
    ASSERT_TRUE(header.Read(node->data, node->length));
    EXPECT_EQ(expected++, header.packageIndex);
  }
  FreeChainNodes(out);
}

// A device that announces a huge total and keeps sending middles holds at
// most MAX_CHAIN_PACKAGES nodes: the full chain is parsed as far as it got,
// and the rest of that upload finds no chain.
TEST(SubPackageAssembler, ChainIsHandedOverWhenItReachesTheCap) {
  ConsoleCapture console;
  const int64_t inUse = GetRedisCmdBufferInUse();
  const uint32_t cap = CJT808SubPackageAssembler::MAX_CHAIN_PACKAGES;
  {
    CJT808SubPackageAssembler assembler;
    RedisCmdBuffer_S* out = nullptr;
    EXPECT_EQ(0, assembler.AddPackage(MakeNode(Package("greedy", 1, 65535, 1)), &out));
    for (uint32_t index = 2; index < cap; ++index)
      ASSERT_EQ(0, assembler.AddPackage(MakeNode(Package("greedy", 1, 65535, index)), &out)) << index;
    EXPECT_EQ(inUse + cap - 1, GetRedisCmdBufferInUse());
    EXPECT_EQ(0u, console.CountWith("greedy"));
    EXPECT_EQ(3, assembler.AddPackage(MakeNode(Package("greedy", 1, 65535, cap)), &out));
    EXPECT_EQ(cap, ChainLength(out));
    FreeChainNodes(out);
    EXPECT_EQ(1u, console.CountWith("split upload of greedy reached 256 packages"));
    for (uint16_t index : {uint16_t(cap + 1), uint16_t(65535)}) {
      RedisCmdBuffer_S* node = MakeNode(Package("greedy", 1, 65535, index));
      EXPECT_EQ(2, assembler.AddPackage(node, &out)) << index;
      FreeRedisCmdBuffer(node);
    }
    EXPECT_EQ(inUse, GetRedisCmdBufferInUse());
  }
}

// Chains that have not moved for more than five minutes are dropped by a
// sweep, their nodes back in the pool; chains that moved since stay. The
// digests of a delivered upload are kept as long.
TEST(SubPackageAssembler, IdleChainsAreDroppedAfterFiveMinutes) {
  ConsoleCapture console;
  std::atomic<uint64_t> now{1000000};
  platform::SetMonotonicClockForTests([&] { return now.load(); });
  const int64_t inUse = GetRedisCmdBufferInUse();
  const uint64_t idle = CJT808SubPackageAssembler::CHAIN_IDLE_MS;
  {
    CJT808SubPackageAssembler assembler;
    RedisCmdBuffer_S* out = nullptr;
    assembler.AddPackage(MakeNode(Package("stale-a", 1, 3, 1)), &out);
    assembler.AddPackage(MakeNode(Package("stale-a", 1, 3, 2)), &out);
    assembler.AddPackage(MakeNode(Package("moving-b", 1, 3, 1)), &out);
    now += idle / 2;
    assembler.AddPackage(MakeNode(Package("moving-b", 1, 3, 2)), &out);
    now += idle / 2;
    EXPECT_EQ(0u, assembler.DropIdleChains());  // exactly five minutes: kept
    EXPECT_EQ(inUse + 4, GetRedisCmdBufferInUse());
    now += 1;
    EXPECT_EQ(1u, assembler.DropIdleChains());
    EXPECT_EQ(inUse + 2, GetRedisCmdBufferInUse());
    EXPECT_EQ(1u, console.CountWith(
                      "1 unfinished split uploads dropped after more than 300 s without a package "
                      "(2 packages; device stale-a)"));
    // A late package of the dropped upload opens a chain of its own.
    EXPECT_EQ(0, assembler.AddPackage(MakeNode(Package("stale-a", 1, 3, 3)), &out));
    EXPECT_EQ(3, assembler.AddPackage(MakeNode(Package("moving-b", 1, 3, 3)), &out));
    EXPECT_EQ(3u, ChainLength(out));
    FreeChainNodes(out);
    // Copies of the delivered upload: a middle is a late repeat, the last
    // waits as a copy, which the sweep frees uncounted; once the digests are
    // forgotten a copy is a package again.
    RedisCmdBuffer_S* copy = MakeNode(Package("moving-b", 1, 3, 2));
    EXPECT_EQ(2, assembler.AddPackage(copy, &out));
    FreeRedisCmdBuffer(copy);
    EXPECT_EQ(0, assembler.AddPackage(MakeNode(Package("moving-b", 1, 3, 3)), &out));
    EXPECT_EQ(inUse + 2, GetRedisCmdBufferInUse());
    now += CJT808SubPackageAssembler::CLOSED_KEEP_MS + 1;
    EXPECT_EQ(1u, assembler.DropIdleChains());  // stale-a's late package
    EXPECT_EQ(inUse, GetRedisCmdBufferInUse());
    EXPECT_EQ(2u, console.CountWith("unfinished"));
    EXPECT_EQ(0, assembler.AddPackage(MakeNode(Package("moving-b", 1, 3, 2)), &out));
    now += idle + 1;
    EXPECT_EQ(1u, assembler.DropIdleChains());
    EXPECT_EQ(0u, assembler.DropIdleChains());  // empty chains are not counted
  }
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_EQ(inUse, GetRedisCmdBufferInUse());
}

// The digests of closed uploads are bounded per chain: a copy of a package is
// known while its upload is among the uploads of the last MAX_CHAIN_PACKAGES
// packages closed, and is a package again once later ones have pushed it out.
TEST(SubPackageAssembler, ClosedPackagesAreKeptForTheLastOnesOnly) {
  const uint32_t cap = CJT808SubPackageAssembler::MAX_CHAIN_PACKAGES;
  const int64_t inUse = GetRedisCmdBufferInUse();
  for (const auto& c : {std::make_pair(cap / 2 - 1, CJT808SubPackageAssembler::ADD_DROP),
                        std::make_pair(cap / 2, CJT808SubPackageAssembler::ADD_KEPT)}) {
    CJT808SubPackageAssembler assembler;
    RedisCmdBuffer_S* out = nullptr;
    for (uint32_t upload = 0; upload <= c.first; ++upload) {
      for (uint16_t index : {1, 2}) {
        const std::string payload = "upload " + std::to_string(upload) + "." + std::to_string(index);
        assembler.AddPackage(MakeNode(Package("bounded", 1, 2, index, payload)), &out);
      }
      ASSERT_EQ(2u, ChainLength(out)) << upload;
      FreeChainNodes(out);
    }
    RedisCmdBuffer_S* copy = MakeNode(Package("bounded", 1, 2, 1, "upload 0.1"));
    const int result = assembler.AddPackage(copy, &out);
    EXPECT_EQ(c.second, result) << c.first << " uploads after it";
    if (result == CJT808SubPackageAssembler::ADD_DROP) FreeRedisCmdBuffer(copy);
  }
  EXPECT_EQ(inUse, GetRedisCmdBufferInUse());
}

// The items the splitter was handed, in order, each decoded by offset: a
// 40-byte location item named by the second of its BCD time (byte 27) when it
// is exactly the item sent with that second, "?" when it is not (a position
// the device never sent).
std::string ItemsSeen() {
  std::string seen;
  for (const Call& call : Recorder::Instance().Calls()) {
    const std::string& item = call.bytes;
    std::string name = "?";
    if (item.size() == 40) {
      const uint8_t bcd = static_cast<uint8_t>(item[27]);
      const int second = (bcd >> 4) * 10 + (bcd & 0x0F);
      if (second < 60 && item == LocationItem(static_cast<uint8_t>(second)))
        name = std::to_string(second);
    }
    seen += (seen.empty() ? "" : " ") + name;
  }
  return seen;
}

// Uploads of 6 items in 4 packages each, by letter (see LateAndResentFirstPackages).
struct Uploads {
  explicit Uploads(const std::string& dev) {
    const std::vector<size_t> cuts = {50, 100, 150};
    const std::vector<size_t> shortLast = {50, 100, 244};  // the last package: no second
    for (const auto& upload : {std::make_tuple('A', 1, cuts), std::make_tuple('D', 11, cuts),
                               std::make_tuple('E', 21, cuts), std::make_tuple('G', 31, shortLast),
                               std::make_tuple('H', 41, shortLast)}) {
      std::vector<std::string> items;
      for (int i = 0; i < 6; ++i) items.push_back(LocationItem(std::get<1>(upload) + i));
      packages[std::get<0>(upload)] = SplitUpload(BatchBody(items), std::get<2>(upload), dev);
    }
  }
  const std::string& Package(char upload, uint16_t index) const {
    return packages.at(upload).at(index - 1);
  }
  std::map<char, std::vector<std::string>> packages;
};

// Packages offered in the order of the steps (upload, index), and the items
// they give once the idle sweep has dropped what was left open.
struct OrderCase {
  const char* name;
  std::vector<std::pair<char, uint16_t>> steps;
  const char* items;
};

class SubPackageRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Instance().Clear();
    inUse_ = GetRedisCmdBufferInUse();
  }
  // Offers one packet the way the drain does; returns ProcSubPackage's result
  // and frees the node when it stayed the caller's.
  int Offer(const std::string& packet) {
    RedisCmdBuffer_S* node = MakeNode(packet);
    int result = channel_.ProcSubPackage(node);
    if (result == 0) FreeRedisCmdBuffer(node);
    return result;
  }

  // Checks the items that each case's steps give, each on a device of its own.
  template <size_t N>
  void CheckOrders(const OrderCase (&cases)[N], const std::string& prefix) {
    ShiftedClock clock;
    ConsoleCapture console;
    int number = 0;
    for (const OrderCase& c : cases) {
      Recorder::Instance().Clear();
      const Uploads uploads(prefix + "-" + std::to_string(++number));
      for (const auto& step : c.steps)
        EXPECT_EQ(1, Offer(uploads.Package(step.first, step.second))) << c.name;
      clock.Advance(CJT808SubPackageAssembler::CHAIN_IDLE_MS + 1);
      g_subPackageAssembler.DropIdleChains();
      EXPECT_EQ(c.items, ItemsSeen()) << c.name;
      EXPECT_EQ(inUse_, GetRedisCmdBufferInUse()) << c.name;
    }
  }

  CRedisSubscribeChannel channel_;
  int64_t inUse_ = 0;
};

TEST_F(SubPackageRouting, SplitUploadIsParsedWhenItsLastPackageArrives) {
  const std::vector<std::string> items = {LocationItem(1), LocationItem(2), LocationItem(3)};
  std::vector<std::string> packets = SplitUpload(BatchBody(items), {50, 100}, "routing-1");
  EXPECT_EQ(1, Offer(packets[0]));
  EXPECT_EQ(1, Offer(packets[1]));
  EXPECT_EQ(0u, Recorder::Instance().Count());
  EXPECT_EQ(inUse_ + 2, GetRedisCmdBufferInUse());
  EXPECT_EQ(1, Offer(packets[2]));
  ASSERT_EQ(3u, Recorder::Instance().Count());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i], Recorder::Instance().Calls()[i].bytes);
    EXPECT_EQ("routing-1", Recorder::Instance().Calls()[i].devIDNO);
  }
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

TEST_F(SubPackageRouting, SupersededChainIsParsedAsFarAsItGot) {
  const std::vector<std::string> items = {LocationItem(1), LocationItem(2), LocationItem(3)};
  std::vector<std::string> packets = SplitUpload(BatchBody(items), {50, 100}, "routing-2");
  const std::vector<std::string> next =
      SplitUpload(BatchBody({LocationItem(4), LocationItem(5), LocationItem(6)}), {50, 100},
                  "routing-2");
  Offer(packets[0]);
  Offer(packets[1]);
  Offer(next[0]);  // a new upload begins: the old chain is parsed without it
  EXPECT_EQ(2u, Recorder::Instance().Count());  // items 1 and 2; item 3 never came
  EXPECT_EQ(inUse_ + 1, GetRedisCmdBufferInUse());
  Offer(next[1]);
  Offer(next[2]);
  EXPECT_EQ(5u, Recorder::Instance().Count());
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

// Terminals resend packages of a split upload (on a time-out, or when the
// platform asks for the missing ones), so repeats and reordering are normal
// traffic. Upload A holds items 1 to 6 in 4 packages cut inside items 2, 3
// and 4; B holds items 7 to 9 in 2 packages; C is an upload of 1 package
// (total 1) with items 21 and 22. A step may claim another total.
TEST_F(SubPackageRouting, PackagesArePlacedByTheirIndex) {
  struct Step {
    char upload;
    uint16_t index;
    uint16_t total = 0;  // 0: the upload's own
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* items;
    size_t leftOpen;  // unfinished uploads the idle sweep drops afterwards
  } cases[] = {
      {"in order", {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}}, "1 2 3 4 5 6", 0},
      {"a middle repeated", {{'A', 1}, {'A', 2}, {'A', 2}, {'A', 3}, {'A', 4}}, "1 2 3 4 5 6", 0},
      {"every package twice",
       {{'A', 1}, {'A', 1}, {'A', 2}, {'A', 2}, {'A', 3}, {'A', 3}, {'A', 4}, {'A', 4}},
       "1 2 3 4 5 6", 0},
      {"middles reordered", {{'A', 1}, {'A', 3}, {'A', 2}, {'A', 4}}, "1 2 3 4 5 6", 0},
      {"the last before the middles", {{'A', 1}, {'A', 4}, {'A', 3}, {'A', 2}}, "1 2 3 4 5 6", 0},
      {"repeats after delivery", {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 4}, {'A', 3}},
       "1 2 3 4 5 6", 0},
      {"a lost middle", {{'A', 1}, {'A', 2}, {'A', 4}}, "", 1},
      {"a lost middle resent after the last", {{'A', 1}, {'A', 2}, {'A', 4}, {'A', 3}},
       "1 2 3 4 5 6", 0},
      {"total 1", {{'C', 1}}, "21 22", 0},
      {"total 1 while a chain is open", {{'A', 1}, {'A', 2}, {'C', 1}}, "1 2 21 22", 0},
      {"packages claiming another total",
       {{'A', 1}, {'A', 2}, {'A', 3, 5}, {'A', 4, 5}, {'A', 3}, {'A', 4}}, "1 2 3 4 5 6", 0},
      {"a new first package while a chain is open", {{'A', 1}, {'A', 2}, {'B', 1}, {'B', 2}},
       "1 2 7 8 9", 0},
      // A3 has another total than B's chain; A4 opens a chain of its own.
      {"late packages of the replaced upload",
       {{'A', 1}, {'A', 2}, {'B', 1}, {'A', 3}, {'B', 2}, {'A', 4}}, "1 2 7 8 9", 1},
  };
  ShiftedClock clock;
  ConsoleCapture console;
  int number = 0;
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    const std::string dev = "orders-" + std::to_string(++number);
    const std::vector<std::string> a = SplitUpload(
        BatchBody({LocationItem(1), LocationItem(2), LocationItem(3), LocationItem(4),
                   LocationItem(5), LocationItem(6)}),
        {50, 100, 150}, dev);
    const std::vector<std::string> b =
        SplitUpload(BatchBody({LocationItem(7), LocationItem(8), LocationItem(9)}), {60}, dev);
    const std::string oneOfOne =
        Package(dev, 1, 1, 1, BatchBody({LocationItem(21), LocationItem(22)}));
    for (const Step& s : c.steps) {
      std::string packet = s.upload == 'A' ? a.at(s.index - 1)
                           : s.upload == 'B' ? b.at(s.index - 1)
                                             : oneOfOne;
      if (s.total != 0) PutLE16(packet, 86, s.total);
      EXPECT_EQ(1, Offer(packet)) << c.name;
    }
    EXPECT_EQ(c.items, ItemsSeen()) << c.name;
    clock.Advance(CJT808SubPackageAssembler::CHAIN_IDLE_MS + 1);
    EXPECT_EQ(c.leftOpen, g_subPackageAssembler.DropIdleChains()) << c.name;
    EXPECT_EQ(c.items, ItemsSeen()) << c.name << ": nothing more after the sweep";
    EXPECT_EQ(inUse_, GetRedisCmdBufferInUse()) << c.name;
  }
}

// Orders that a terminal's resends make: a first package that comes after
// others of its upload (it was lost and asked for again), a first package
// resent after its upload was parsed, and the next upload's first package
// late after an upload that lost its last. A, D and E hold items 1 to 6, 11
// to 16 and 21 to 26 in 4 packages each, cut at the same offsets (their items
// differ only in the second, so an item joined from two uploads' bytes reads
// as one of the upload that brought its second); G and H hold items 31 to 36
// and 41 to 46, cut so that their last packages are the same bytes. No item
// may be lost that every package of its upload brought, and none parsed
// twice.
TEST_F(SubPackageRouting, LateAndResentFirstPackages) {
  const OrderCase cases[] = {
      {"the first package last", {{'A', 2}, {'A', 3}, {'A', 4}, {'A', 1}}, "1 2 3 4 5 6"},
      {"the last package first", {{'A', 4}, {'A', 1}, {'A', 2}, {'A', 3}}, "1 2 3 4 5 6"},
      {"a first package resent after the upload, then the next upload",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 1}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}},
       "1 2 3 4 5 6 11 12 13 14 15 16"},
      {"the last package lost, the next upload's first late",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'D', 2}, {'D', 3}, {'D', 4}, {'D', 1}},
       "1 2 3 11 12 13 14 15 16"},
      {"the first two swapped, then in reverse",
       {{'A', 2}, {'A', 1}, {'A', 3}, {'A', 4}, {'D', 4}, {'D', 3}, {'D', 2}, {'D', 1}},
       "1 2 3 4 5 6 11 12 13 14 15 16"},
      // The copy opens no chain that the next upload's packages would join.
      {"a middle resent after the upload, then the next upload",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 3}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}},
       "1 2 3 4 5 6 11 12 13 14 15 16"},
      {"each upload's first resent after it, the next upload's packages swapped",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 1}, {'D', 2}, {'D', 1}, {'D', 3}, {'D', 4},
        {'D', 1}, {'E', 1}, {'E', 3}, {'E', 2}, {'E', 4}},
       "1 2 3 4 5 6 11 12 13 14 15 16 21 22 23 24 25 26"},
      // A resent package of the replaced upload is a repeat, not a third
      // upload that would replace the next one.
      {"a middle lost, the next upload's middle first, the replaced upload's first resent",
       {{'A', 1}, {'A', 2}, {'A', 4}, {'D', 2}, {'A', 1}, {'D', 1}, {'D', 3}, {'D', 4}},
       "1 2 11 12 13 14 15 16"},
      // A copy that comes after one or more later uploads is still a repeat:
      // it neither parses its items again nor joins the upload after them.
      {"a first package resent after the next upload",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}, {'A', 1},
        {'E', 1}, {'E', 2}, {'E', 3}, {'E', 4}},
       "1 2 3 4 5 6 11 12 13 14 15 16 21 22 23 24 25 26"},
      {"a middle resent after the next upload, the upload after it swapped",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}, {'A', 2},
        {'E', 1}, {'E', 3}, {'E', 2}, {'E', 4}},
       "1 2 3 4 5 6 11 12 13 14 15 16 21 22 23 24 25 26"},
      {"a replaced upload's package resent after the upload that replaced it",
       {{'A', 1}, {'A', 2}, {'D', 1}, {'D', 2}, {'D', 3}, {'D', 4}, {'A', 1}, {'A', 2}, {'E', 1},
        {'E', 2}, {'E', 3}, {'E', 4}},
       "1 2 11 12 13 14 15 16 21 22 23 24 25 26"},
      {"the whole upload sent again",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 2}, {'A', 1}, {'A', 4}, {'A', 3}},
       "1 2 3 4 5 6"},
      {"the next upload's last package the same bytes, coming last",
       {{'G', 1}, {'G', 2}, {'G', 3}, {'G', 4}, {'H', 1}, {'H', 2}, {'H', 3}, {'H', 4}},
       "31 32 33 34 35 36 41 42 43 44 45 46"},
      {"the next upload's last package the same bytes, coming first",
       {{'G', 1}, {'G', 2}, {'G', 3}, {'G', 4}, {'H', 4}, {'H', 1}, {'H', 3}, {'H', 2}},
       "31 32 33 34 35 36 41 42 43 44 45 46"},
  };
  CheckOrders(cases, "late");
}

// Without a serial number some meetings of two uploads cannot be told from
// one upload's resends, and the rules give what is written here (an item
// named by D's second that holds bytes of A is a position the device never
// sent, though the fixture's items make it read as D's): a package of the
// next upload that fills exactly the gap of an upload that lost it completes
// that upload, and the next upload then lacks it; two uploads interleaved
// (the second's first package replaces the first upload, whose later
// packages then join the second's chain where it has no package yet); a
// late copy of the last package of the upload parsed last, held as a copy,
// fills the gap of the next upload that lost its last package.
TEST_F(SubPackageRouting, UploadsThatCannotBeToldApart) {
  const OrderCase cases[] = {
      {"the last lost, the next upload's last first",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'D', 4}, {'D', 1}, {'D', 2}, {'D', 3}}, "1 2 3 14 15 16"},
      {"a middle lost, the next upload's same middle first",
       {{'A', 1}, {'A', 3}, {'A', 4}, {'D', 2}, {'D', 3}, {'D', 4}, {'D', 1}}, "1 12 3 4 5 6"},
      {"two uploads interleaved",
       {{'A', 1}, {'A', 2}, {'D', 1}, {'A', 3}, {'D', 2}, {'A', 4}, {'D', 3}, {'D', 4}},
       "1 2 11 12 3 4 5 6"},
      {"a last package resent late, the next upload losing its last",
       {{'A', 1}, {'A', 2}, {'A', 3}, {'A', 4}, {'A', 4}, {'D', 1}, {'D', 2}, {'D', 3}},
       "1 2 3 4 5 6 11 12 13 4 5 6"},
  };
  CheckOrders(cases, "apart");
}

// An upload handed back behind the one it replaced is parsed on its own: a
// package of the replaced upload that cannot be parsed (an item length past
// 2048) does not take it along.
TEST_F(SubPackageRouting, ReplacedUploadThatCannotBeParsedLeavesTheNextOne) {
  const std::string dev = "routing-bad";
  const std::string bad = BatchBody({LocationItem(1)}).replace(0, 2, BEBytes(2, 2)) +
                          BEBytes(CRedisDevStatusCmd::MAX_SPLIT_ITEM_LENGTH + 1, 2) + "xyz";
  Offer(Package(dev, 1, 3, 1, bad));
  Offer(Package(dev, 1, 3, 2, "more"));
  EXPECT_EQ("", ItemsSeen());
  Offer(Package(dev, 1, 1, 1, BatchBody({LocationItem(21), LocationItem(22)})));
  EXPECT_EQ("1 21 22", ItemsSeen());
  EXPECT_EQ(inUse_, GetRedisCmdBufferInUse());
}

TEST_F(SubPackageRouting, OtherPacketsAndDroppedPackages) {
  Packet whole;
  whole.devIDNO = "routing-3";
  whole.payload = BatchBody({LocationItem(1)});
  Packet alarm;
  alarm.kind = 0x07000000;
  alarm.msgId = GW_CMD_DEV_ALARM;
  Packet otherKind = whole;
  otherKind.kind = GW_KIND_TAXI;
  Packet cut = whole;
  cut.lengthField = 3000;
  Packet longDevice = whole;
  longDevice.devIDNO = std::string(40, 'D');
  struct Case {
    const char* name;
    std::string packet;
    int result;
    size_t items;
    int held;  // nodes left in a chain
  } cases[] = {
      {"whole upload is parsed at once", whole.Bytes(), 1, 1, 0},
      {"middle package without a chain waits in one", Package("routing-4", 1, 3, 2), 1, 0, 1},
      {"other message", alarm.Bytes(), 0, 0, 0},
      {"0x0704 under the taxi kind", otherKind.Bytes(), 0, 0, 0},
      {"length past the message goes to the walk", cut.Bytes(), 0, 0, 0},
      {"over-long device number goes to the walk", longDevice.Bytes(), 0, 0, 0},
      {"fewer than 98 bytes", whole.Bytes().substr(0, 60), 0, 0, 0},
  };
  ShiftedClock clock;
  ConsoleCapture console;
  for (const Case& c : cases) {
    Recorder::Instance().Clear();
    const size_t keys = g_subPackageAssembler.GetChainCount();
    EXPECT_EQ(c.result, Offer(c.packet)) << c.name;
    EXPECT_EQ(c.items, Recorder::Instance().Count()) << c.name;
    EXPECT_EQ(inUse_ + c.held, GetRedisCmdBufferInUse()) << c.name;
    if (c.result == 1 && c.items == 1) {
      EXPECT_EQ(keys, g_subPackageAssembler.GetChainCount()) << c.name;
    }
    clock.Advance(CJT808SubPackageAssembler::CHAIN_IDLE_MS + 1);
    g_subPackageAssembler.DropIdleChains();
    EXPECT_EQ(inUse_, GetRedisCmdBufferInUse()) << c.name;
  }
}

}  // namespace
