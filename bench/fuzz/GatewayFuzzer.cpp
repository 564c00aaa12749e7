// Fuzzes the data server's live gateway messages with its own handlers: the
// channel's packet walk and sub-package assembly (as zorv_fuzz_intake does),
// then the data server's tables: own-protocol alarms, fence information,
// online (with the terminal registration) and offline, device parameters,
// taxi statistics, and the JT/T 808 batch items. One message may set the
// fence state or the registration that a later batch item of the same input
// reads. Built twice: ZORV_FUZZ_TRACE 0 turns batch items into track records
// (checked as the writer would bind them), 1 into MongoDB documents.
//
// Input: gateway messages as FuzzMessages.h lays them out. Every node must
// be back in the pool after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bench/fuzz/FuzzMessages.h"
#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/RedisCmdBufferPool.h"

namespace {

CRedisSubscribeChannel* g_channel = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Instance(ZORV_FUZZ_TRACE);
  // Never started, so its drain does not pause on an empty queue.
  g_channel = new CRedisSubscribeChannel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t inUse = GetRedisCmdBufferInUse();
  {
    FuzzWorld world;
    CJT808SubPackageAssembler assembler;
    PushMessages(*g_channel, data, size);
    g_channel->ProcData();
    if (g_channel->TakeAll() != nullptr) std::abort();
  }
  if (GetRedisCmdBufferInUse() != inUse) std::abort();
  return 0;
}
