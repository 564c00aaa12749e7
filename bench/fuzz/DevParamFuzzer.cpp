// Fuzzes the device parameter payload (0x05000007): the walk over its items
// (32-bit id, 8-bit value length, value) and the update of the one
// parameter taken. Input: the payload.
#include <cstddef>
#include <cstdint>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/tagGwPacketHeader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Instance(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld world;
  GetDevStatusCmd()->ProcDevParam("13800138000", nullptr, GW_CMD_DEV_PARAM, data,
                                  static_cast<uint32_t>(size));
  return 0;
}
