// Fuzzes the intake's parsing of gateway messages: the packet walk and table
// dispatch, the routing of JT/T 808 batch uploads through the sub-package
// assembler, and the batch splitter with its carry buffer.
//
// Input: messages back to back, each a 2-byte little-endian length and that
// many bytes (cut to a node's 4096 as the channel does). Handlers and the
// item processor read every byte they are given, so AddressSanitizer sees
// any read outside the message; every node must be back in the pool after
// each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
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

bool IsBatchUpload(const RedisCmdBuffer_S* node) {
  tagGwPacketHeader header;
  return header.Read(node->data, node->ValidLength()) && header.kind == GW_KIND_JT808 &&
         header.msgId == JT808_MSG_BATCH_LOCATION && header.LengthFits(node->ValidLength()) &&
         header.devIDNO != nullptr;
}

void FreeNodes(RedisCmdBuffer_S* node) {
  while (node != nullptr) {
    RedisCmdBuffer_S* next = node->next;
    FreeRedisCmdBuffer(node);
    node = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleSinkForTests([](const std::string&) {});
  // No channel owns the node pool here: give it back before the leak check.
  std::atexit(DestroyRedisCmdBufferPool);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t inUse = GetRedisCmdBufferInUse();
  {
    // A fresh assembler per input keeps runs independent.
    CJT808SubPackageAssembler assembler;
    size_t offset = 0;
    while (offset + 2 <= size) {
      size_t length = data[offset] | (data[offset + 1] << 8);
      offset += 2;
      if (length > size - offset) length = size - offset;
      RedisCmdBuffer_S* node = AllocRedisCmdBuffer();
      node->Reset();
      node->length = static_cast<uint32_t>(length < RedisCmdBuffer_S::DATA_SIZE ? length
                                                                              : RedisCmdBuffer_S::DATA_SIZE);
      std::memcpy(node->data, data + offset, node->length);
      offset += length;

      if (!IsBatchUpload(node)) {
        g_cmd.ProcRedisData(node);
        FreeRedisCmdBuffer(node);
        continue;
      }
      RedisCmdBuffer_S* chain = nullptr;
      int result = assembler.AddPackage(node, &chain);
      if (result == CJT808SubPackageAssembler::ADD_DROP) {
        FreeRedisCmdBuffer(node);
      } else if (result == CJT808SubPackageAssembler::ADD_SUPERSEDED ||
                 result == CJT808SubPackageAssembler::ADD_DELIVER) {
        g_cmd.ProcBatchGpsPackage(chain);
        FreeNodes(chain);
      }
    }
  }
  if (GetRedisCmdBufferInUse() != inUse) std::abort();
  return 0;
}
