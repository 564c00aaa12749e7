// Fuzzes the platform's own protocol: the position payload (0x07000001, as
// the gps cache replay hands it over) and the alarm payload (0x07000002, as
// the gateway channel hands it over), both read by offset.
//
// Input: one byte choosing the payload (bit 0 clear: position, set: alarm)
// and the device (bit 1 clear: one known with fence state and registration,
// set: one unknown), then the payload. Built twice: ZORV_FUZZ_TRACE 0 turns positions into track
// records (checked as the writer would bind them), 1 into MongoDB documents;
// alarms build their documents either way.
#include <cstddef>
#include <cstdint>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/tagGwPacketHeader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Instance(ZORV_FUZZ_TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* payload = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  FuzzWorld world;
  world.KnowDevice("50010001");
  const char* device = (data[0] & 2) == 0 ? "50010001" : "50010002";
  CRedisDevStatusCmd* cmd = GetDevStatusCmd();
  if ((data[0] & 1) == 0) {
    cmd->ProcDevGpsData(device, nullptr, 0, payload, length);
  } else {
    cmd->ProcDevAlarm(device, nullptr, GW_CMD_DEV_ALARM, payload, length);
  }
  return 0;
}
