// Fuzzes the replay of the gps cache files: the input is written as a cache
// file and replayed by CProcGpsFileThread, which reads its records by offset
// and hands each to the processor of its type (own-protocol positions,
// JT/T 808 single reports and batch items, taxi positions, taxi driver
// records), with the devices of the sample traffic known (registrations and
// fence state) as a running server knows them. Built twice: ZORV_FUZZ_TRACE 0 stores through the track writer
// (the records it would write are checked), 1 builds the MongoDB documents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/CProcGpsFileThread.h"
#include "framework/StringHelpers.h"
#include "platform/Files.h"

namespace {

constexpr char kFileName[] = "fuzz.cache";

CProcGpsFileThread* g_replay = nullptr;
std::wstring g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot& root = FuzzRoot::Instance(ZORV_FUZZ_TRACE);
  // Never started: ProcCacheFile runs on the fuzzer's thread.
  g_replay = new CProcGpsFileThread(root.CacheDataDir(), nullptr);
  g_path = AnsiToUnicode(root.CacheDataDir() + kFileName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = platform::OpenFile(g_path, "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    std::abort();
  // The next input writes the file over (the replay's deletion is left out).
  FuzzWorld world;
  world.KnowSampleDevices();
  if (g_replay->ProcCacheFile(kFileName) != 1) std::abort();
  return 0;
}
