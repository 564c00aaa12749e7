// Throughput of the intake's parsing: on one core, the packet walk and table
// dispatch of a message of several packets, and a split JT/T 808 batch
// upload through the sub-package assembler and the batch splitter; and the
// drain of a stream of split uploads by the channel's 21 draining threads.
// items_per_second counts gateway packets.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "tests/dataserver/core/GwPacketFixtures.h"

namespace {

int Handler(const char*, const tagGwPacketHeader*, uint32_t, const uint8_t* payload,
            uint32_t length) {
  benchmark::DoNotOptimize(payload[length > 0 ? length - 1 : 0]);
  return 1;
}

int Item(const char*, const uint8_t* item, uint32_t length) {
  benchmark::DoNotOptimize(item[length > 0 ? length - 1 : 0]);
  return 1;
}

const tagGwCmdHandler kDevTable[] = {
    {GW_CMD_DEV_ALARM, Handler},   {GW_CMD_DEV_FENCE_INFO, Handler}, {GW_CMD_DEV_ONLINE, Handler},
    {GW_CMD_DEV_OFFLINE, Handler}, {GW_CMD_DEV_PARAM, Handler},
};
const tagGwCmdHandler kTaxiTable[] = {{GW_CMD_TAXI_STATISTIC, Handler}};

// A gateway packet from the device "13800138000".
std::string Packet(uint32_t kind, uint32_t id, const std::string& payload, uint16_t flag = 0,
                   uint16_t total = 0, uint16_t index = 0) {
  gwtest::Packet packet;
  packet.kind = kind;
  packet.msgId = id;
  packet.payload = payload;
  packet.flag = flag;
  packet.total = total;
  packet.index = index;
  return packet.Bytes();
}

// The body of a batch upload of 60 location items of 40 bytes; uploads of
// other seeds (0 to 255) hold other bytes (the assembler drops a copy of an
// upload it parsed in the last five minutes).
std::string SixtyItemBody(int seed = 0) {
  std::string body = std::string("\x00\x3C\x00", 3);
  for (int i = 0; i < 60; ++i)
    body += std::string("\x00\x28", 2) + std::string(40, static_cast<char>(i + seed));
  return body;
}

// One message of 8 device packets of 120 bytes, walked and dispatched.
void BM_PacketWalk(benchmark::State& state) {
  CRedisDevStatusCmd cmd(kDevTable, 5, kTaxiTable, 1, Item);
  std::string message;
  for (int i = 0; i < 8; ++i)
    message += Packet(0x07000000, kDevTable[i % 5].msgId, std::string(22, static_cast<char>(i)));
  RedisCmdBuffer_S* node = gwtest::MakeNode(message);
  for (auto _ : state) benchmark::DoNotOptimize(cmd.ProcRedisData(node));
  FreeRedisCmdBuffer(node);
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_PacketWalk);

// A batch upload of 60 location items of 40 bytes, split into three
// packages: each iteration queues the packages as the channel does (node
// copy), reassembles them and splits the items out.
// Uploads that take turns, so many that the assembler has forgotten an
// upload (it keeps the digests of the last 256 packages) before it comes
// again.
constexpr size_t kTurns = 128;
std::vector<std::string> SplitUploadsInTurn() {
  std::vector<std::string> packages;
  for (size_t seed = 0; seed < kTurns; ++seed) {
    const std::string body = SixtyItemBody(static_cast<int>(seed));
    const size_t cuts[] = {0, 1001, 2003, body.size()};  // cut inside items and length fields
    for (int i = 0; i < 3; ++i)
      packages.push_back(Packet(0x03000000, 0x0704, body.substr(cuts[i], cuts[i + 1] - cuts[i]),
                                1, 3, static_cast<uint16_t>(i + 1)));
  }
  return packages;
}

void BM_SplitBatchUpload(benchmark::State& state) {
  CRedisDevStatusCmd cmd(kDevTable, 5, kTaxiTable, 1, Item);
  CJT808SubPackageAssembler assembler;
  const std::vector<std::string> packages = SplitUploadsInTurn();
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t i = turn * 3; i < turn * 3 + 3; ++i) {
      RedisCmdBuffer_S* node = gwtest::MakeNode(packages[i]);
      RedisCmdBuffer_S* chain = nullptr;
      const int result = assembler.AddPackage(node, &chain);
      if (result == CJT808SubPackageAssembler::ADD_DROP) FreeRedisCmdBuffer(node);
      if (result == CJT808SubPackageAssembler::ADD_DELIVER) {
        cmd.ProcBatchGpsPackage(chain);
        gwtest::FreeChainNodes(chain);
      }
    }
    turn = (turn + 1) % kTurns;
  }
  state.SetItemsProcessed(state.iterations() * 3);
  state.counters["items_split_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 60), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitBatchUpload);

// The channel's own path on one thread: each iteration queues five messages
// (four device packets in one, three packages of a split 60-item batch
// upload, one taxi packet) through PushData and drains them with ProcData:
// node copy, walk, dispatch, reassembly and splitting.
void BM_ChannelDrain(benchmark::State& state) {
  CRedisDevStatusCmd cmd(kDevTable, 5, kTaxiTable, 1, Item);
  CJT808SubPackageAssembler assembler;
  CRedisSubscribeChannel channel;
  if (GetDevStatusCmd() != &cmd || GetSubPackageAssembler() != &assembler) {
    state.SkipWithError("another dispatcher is registered");
    return;
  }
  std::string devices;
  for (int i = 0; i < 4; ++i) devices += Packet(0x07000000, kDevTable[i].msgId, std::string(22, 'd'));
  const std::vector<std::string> packages = SplitUploadsInTurn();
  const std::string taxi = Packet(0x03100000, 0x04000030, std::string(124, 't'));
  size_t turn = 0;
  for (auto _ : state) {
    channel.PushData(devices.data(), static_cast<int>(devices.size()));
    for (size_t i = turn * 3; i < turn * 3 + 3; ++i)
      channel.PushData(packages[i].data(), static_cast<int>(packages[i].size()));
    channel.PushData(taxi.data(), static_cast<int>(taxi.size()));
    channel.ProcData();
    turn = (turn + 1) % kTurns;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_ChannelDrain);

std::atomic<uint64_t> g_countedItems{0};

int CountedItem(const char*, const uint8_t* item, uint32_t length) {
  benchmark::DoNotOptimize(item[length > 0 ? length - 1 : 0]);
  g_countedItems.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// The channel's drain as it runs: one thread queues a stream of split 60-item
// uploads (three packages each, 200 devices taking turns, as a gateway
// forwards them) through PushData while the channel thread and its 20
// workers (21 threads here) drain it with ProcData. The channel is not
// started, so ProcData does not pause on an empty queue; the drainers pause
// 0.1 ms instead (the running intake pauses a second), so that a burst is
// shared among them. Each burst meets an assembler of its own (the bursts
// are the same bytes, which one assembler would drop as copies of uploads it
// parsed). items_lost is the number of location items per burst that never
// reached the item processor.
void BM_ChannelDrainThreads(benchmark::State& state) {
  constexpr int kDrainers = CRedisSubscribeChannel::PROCESS_THREAD_COUNT + 1;
  constexpr int kDevices = 200;
  constexpr int kUploadsPerDevice = 10;
  CRedisDevStatusCmd cmd(kDevTable, 5, kTaxiTable, 1, CountedItem);
  CRedisSubscribeChannel channel;
  if (GetDevStatusCmd() != &cmd) {
    state.SkipWithError("another dispatcher is registered");
    return;
  }
  std::vector<std::string> stream;
  for (int u = 0; u < kUploadsPerDevice; ++u) {
    const std::string body = SixtyItemBody(u);
    for (int d = 0; d < kDevices; ++d) {
      for (const std::string& package :
           gwtest::SplitUpload(body, {1001, 2003}, "bench-" + std::to_string(d)))
        stream.push_back(package);
    }
  }
  const uint64_t itemsPerBurst = static_cast<uint64_t>(kDevices) * kUploadsPerDevice * 60;
  uint64_t lost = 0;
  for (auto _ : state) {
    CJT808SubPackageAssembler assembler;
    if (GetSubPackageAssembler() != &assembler) {
      state.SkipWithError("another assembler is registered");
      return;
    }
    g_countedItems = 0;
    std::atomic<bool> pushed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> drainers;
    for (int t = 0; t < kDrainers; ++t) {
      drainers.emplace_back([&channel, &pushed] {
        for (;;) {
          const bool last = pushed.load();
          if (channel.ProcData() != 0) continue;
          if (last) return;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    for (const std::string& m : stream) channel.PushData(m.data(), static_cast<int>(m.size()));
    pushed = true;
    for (std::thread& t : drainers) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    lost += itemsPerBurst - g_countedItems.load();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.counters["items_lost"] =
      benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgIterations);
  state.counters["items_per_burst"] = static_cast<double>(itemsPerBurst);
}
BENCHMARK(BM_ChannelDrainThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
