// Memory of the intake around a burst: the resident size of the process
// before a burst of 200,000 gateway messages, once they are all queued (the
// gateway publishes faster than the intake drains), right after the
// channel's 21 draining threads have processed them, and after a quiet spell
// in which the drainers look at the empty queue as the running intake does
// (once a second each). Figures in MB, read from /proc/self/statm;
// released_after_s is the number of quiet seconds until less than a tenth of
// the burst's memory was left (-1: not within the quiet spell). A program of
// its own, so that no other benchmark's memory is counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/ResidentMemory.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "tests/dataserver/core/GwPacketFixtures.h"

namespace {

int Handler(const char*, const tagGwPacketHeader*, uint32_t, const uint8_t* payload,
            uint32_t length) {
  benchmark::DoNotOptimize(payload[length > 0 ? length - 1 : 0]);
  return 1;
}

const tagGwCmdHandler kDevTable[] = {{GW_CMD_DEV_ONLINE, Handler}};

// Drains until the queue is empty, on 21 threads.
void Drain(CRedisSubscribeChannel& channel) {
  std::vector<std::thread> drainers;
  for (int t = 0; t < CRedisSubscribeChannel::PROCESS_THREAD_COUNT + 1; ++t)
    drainers.emplace_back([&channel] {
      while (channel.ProcData() != 0) {
      }
    });
  for (std::thread& t : drainers) t.join();
}

void BM_BurstMemory(benchmark::State& state) {
  constexpr int kBurst = 200000;
  constexpr int kQuietSeconds = 15;
  CRedisDevStatusCmd cmd(kDevTable, 1, nullptr, 0, nullptr);
  CJT808SubPackageAssembler assembler;
  CRedisSubscribeChannel channel;  // never started: an empty drain does not pause
  gwtest::Packet online;
  online.kind = 0x07000000;
  online.msgId = GW_CMD_DEV_ONLINE;
  online.payload = std::string(22, 'o');
  const std::string message = online.Bytes();
  for (auto _ : state) {
    const double before = ResidentMb();
    for (int i = 0; i < kBurst; ++i) channel.PushData(message.data(), static_cast<int>(message.size()));
    const double queued = ResidentMb();
    Drain(channel);
    const double drained = ResidentMb();
    int releasedAfter = -1;  // quiet seconds until the burst's memory was back
    for (int s = 1; s <= kQuietSeconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Drain(channel);
      if (releasedAfter < 0 && ResidentMb() < before + 0.1 * (queued - before)) releasedAfter = s;
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_queued_mb"] = queued;
    state.counters["rss_drained_mb"] = drained;
    state.counters["rss_after_quiet_mb"] = ResidentMb();
    state.counters["released_after_s"] = releasedAfter;
  }
}
BENCHMARK(BM_BurstMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
