// Fuzzes the intake's parsing of gateway messages: the packet walk and table
// dispatch, the routing of JT/T 808 batch uploads through the sub-package
// assembler, and the batch splitter with its carry buffer.
//
// Input: gateway messages as FuzzMessages.h lays them out. They are queued
// and drained through the channel itself (PushData cuts them to a node's
// 4096 bytes, ProcData routes them), so the fuzzer walks the same path as
// the running intake. Handlers and the item
// processor read every byte they are given, so AddressSanitizer sees any read
// outside the message; every node must be back in the pool after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bench/fuzz/FuzzMessages.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"

namespace {

volatile uint32_t g_sink = 0;

void Touch(const char* devIDNO, const uint8_t* bytes, uint32_t length) {
  if (devIDNO == nullptr || std::strlen(devIDNO) > tagGwPacketHeader::MAX_DEVIDNO_LENGTH) std::abort();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
  g_sink = g_sink + sum;
}

int Handler(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
            const uint8_t* payload, uint32_t length) {
  if (header == nullptr || header->msgId != msgId) std::abort();
  Touch(devIDNO, payload, length);
  return 1;
}

int Item(const char* devIDNO, const uint8_t* item, uint32_t length) {
  Touch(devIDNO, item, length);
  return 1;
}

const tagGwCmdHandler kDevTable[] = {
    {GW_CMD_DEV_ALARM, Handler},  {GW_CMD_DEV_FENCE_INFO, Handler}, {GW_CMD_DEV_ONLINE, Handler},
    {GW_CMD_DEV_OFFLINE, Handler}, {GW_CMD_DEV_PARAM, Handler},      {JT808_MSG_LOCATION, Handler},
    {GW_CMD_DEV_GPS, Handler},    {GW_CMD_DRIVER_OPERATION, Handler},
};
const tagGwCmdHandler kTaxiTable[] = {
    {GW_CMD_TAXI_STATISTIC, Handler},
    {JT808_MSG_LOCATION, Handler},
};

CRedisDevStatusCmd g_cmd(kDevTable, sizeof(kDevTable) / sizeof(kDevTable[0]), kTaxiTable,
                         sizeof(kTaxiTable) / sizeof(kTaxiTable[0]), Item);

// Never started, so its drain does not pause on an empty queue.
CRedisSubscribeChannel g_channel;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleSinkForTests([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t inUse = GetRedisCmdBufferInUse();
  {
    // A fresh assembler per input keeps runs independent; being the only
    // one, it is the process-wide assembler that the channel routes to.
    CJT808SubPackageAssembler assembler;
    if (GetSubPackageAssembler() != &assembler || GetDevStatusCmd() != &g_cmd) std::abort();
    PushMessages(g_channel, data, size);
    g_channel.ProcData();
    if (g_channel.TakeAll() != nullptr) std::abort();
  }
  if (GetRedisCmdBufferInUse() != inUse) std::abort();
  return 0;
}
