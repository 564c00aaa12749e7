// The cache server's gps cache writer: adding items from the draining
// threads (items_per_second), the memory the kept items take
// (bytes_per_item, from the allocator's own count), and writing one file of
// them to the disk (items_per_second of the flush, fsync included).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cacheserver/CCacheDataThread.h"
#include "framework/StringHelpers.h"
#include "platform/WinPath.h"

namespace {

// A typical JT/T 808 location body with a few additional items.
constexpr uint32_t kItemLength = 100;
const std::string kDev = std::string("13800138000") + std::string(21, '\0');
const std::string kItem(kItemLength, 'p');

// A temporary cache directory in Windows form, removed at the end.
class BenchDirectory {
 public:
  BenchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorv-bench-XXXXXX").string();
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string Windows() const { return WStringToString(platform::ToWindowsPath(path_)) + "\\"; }

 private:
  std::string path_;
};

// Heap bytes in use, the large blocks that the allocator maps included.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

CCacheDataThread* g_pSharedWriter = nullptr;

// Items added concurrently by the draining threads (one writer for all).
void BM_CacheAdd(benchmark::State& state) {
  if (state.thread_index() == 0) g_pSharedWriter = new CCacheDataThread("");
  for (auto _ : state) g_pSharedWriter->Add(1, kDev.data(), kItem.data(), kItemLength);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_pSharedWriter;
    g_pSharedWriter = nullptr;
  }
}
// A bounded run: the items stay in memory until the writer goes.
BENCHMARK(BM_CacheAdd)->Threads(1)->Threads(21)->Iterations(50000)->UseRealTime();

// What a minute of items at 10,000 a second holds in memory.
void BM_CacheMemoryPerItem(benchmark::State& state) {
  const size_t count = 600000;
  double perItem = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto writer = std::make_unique<CCacheDataThread>("");
    for (size_t i = 0; i < count; ++i) writer->Add(1, kDev.data(), kItem.data(), kItemLength);
    perItem = static_cast<double>(HeapInUse() - before) / count;
  }
  state.counters["bytes_per_item"] = perItem;
  state.counters["data_bytes"] = kItemLength;
}
BENCHMARK(BM_CacheMemoryPerItem)->Iterations(1)->Unit(benchmark::kMillisecond);

// One flush of 100,000 items into a new file.
void BM_CacheFlush(benchmark::State& state) {
  BenchDirectory directory;
  CCacheDataThread writer(directory.Windows());
  const size_t count = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < count; ++i) writer.Add(1, kDev.data(), kItem.data(), kItemLength);
    state.ResumeTiming();
    writer.Flush();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CacheFlush)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
