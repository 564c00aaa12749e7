// Fuzzes the taxi statistics payload (0x04000030): the block read by offset,
// its online counts taken into the running totals and the day's documents
// built from them. Input: the payload. The totals start from zero for every
// input.
#include <cstddef>
#include <cstdint>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/OnTaxiStatisticMsg.h"
#include "dataserver/core/tagGwPacketHeader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Instance(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld world;
  OnTaxiStatisticMsg("13800138000", nullptr, GW_CMD_TAXI_STATISTIC, data,
                     static_cast<uint32_t>(size));
  return 0;
}
