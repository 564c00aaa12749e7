// Fuzzes the replay of the gps cache files: the input is written as a cache
// file and replayed by CProcGpsFileThread, which reads its records by offset
// and hands each to the processor of its type (own-protocol positions,
// JT/T 808 single reports and batch items, taxi positions, taxi driver
// records), with the devices of the sample traffic known (registrations and
// fence state) as a running server knows them. Built twice: ZORV_FUZZ_TRACE
// 0 stores through the track writer (the records it would write are
// checked), 1 builds the MongoDB documents.
//
// The records handed over must be exactly those that the file's bytes hold,
// read here on their own (tests/cacheserver/GpsCacheFiles.h): every whole
// record up to a length over 4096 or a cut one, but those whose device
// number has no end and those marked as stored before a stop, in order;
// anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "cacheserver/tagGpsCacheRecord.h"
#include "dataserver/core/CProcGpsFileThread.h"
#include "framework/StringHelpers.h"
#include "platform/Files.h"
#include "tests/cacheserver/GpsCacheFiles.h"

namespace {

constexpr char kFileName[] = "fuzz.cache";

CProcGpsFileThread* g_replay = nullptr;
std::wstring g_path;
std::vector<cachetest::CacheRecord> g_handed;

// Notes the record as the replay hands it over, then processes it.
int NoteAndProcess(uint32_t type, const char* devIDNO, const uint8_t* data, uint32_t length) {
  g_handed.push_back({type, devIDNO, std::string(reinterpret_cast<const char*>(data), length)});
  return ProcCacheRecord(type, devIDNO, data, length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot& root = FuzzRoot::Instance(ZORV_FUZZ_TRACE);
  // Never started: ProcCacheFile runs on the fuzzer's thread.
  g_replay = new CProcGpsFileThread(root.CacheDataDir(), NoteAndProcess);
  g_path = AnsiToUnicode(root.CacheDataDir() + kFileName);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = platform::OpenFile(g_path, "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    std::abort();
  // The next input writes the file over (the replay's deletion is left out).
  g_handed.clear();
  {
    FuzzWorld world;
    world.KnowSampleDevices();
    if (g_replay->ProcCacheFile(kFileName) != 1) std::abort();
  }

  std::vector<cachetest::CacheRecord> expected;
  for (cachetest::CacheRecord& record :
       cachetest::DecodeRecords(std::string(reinterpret_cast<const char*>(data), size))) {
    const size_t end = record.devIDNO.find('\0');
    if (end == std::string::npos || record.type == STORED_GPS_DATA) continue;
    record.devIDNO.resize(end);
    expected.push_back(record);
  }
  if (g_handed != expected) std::abort();
  return 0;
}
