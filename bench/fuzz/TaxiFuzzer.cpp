// Fuzzes the taxi records: the taxi position record (88 bytes and JT/T 808
// additional items) and the taxi driver records (sign-in, sign-out and trip,
// read from a zero-padded copy), as the gps cache replay hands them over.
//
// Input: one byte choosing the record (bit 0 clear: position, set: driver
// record) and the device (bit 1 clear: one known with fence state and
// registration, set: one unknown), then the record. Built twice: ZORV_FUZZ_TRACE 0 turns them into track
// records (checked as the writer would bind them), 1 into MongoDB documents
// and the taxi totals.
#include <cstddef>
#include <cstdint>

#include "bench/fuzz/FuzzRoot.h"
#include "bench/fuzz/FuzzWorld.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/storage/StoreTaxiRecord.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Instance(ZORV_FUZZ_TRACE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* record = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  FuzzWorld world;
  world.KnowDevice("31000001");
  const char* device = (data[0] & 2) == 0 ? "31000001" : "31000002";
  if ((data[0] & 1) == 0) {
    GetDevStatusCmd()->ProcTaxiGpsData(device, nullptr, 0, record, length);
  } else {
    StoreTaxiRecord(device, nullptr, 0, record, length);
  }
  return 0;
}
