// The taxi statistics block read and written by offset; a plain value.
#include "dataserver/storage/tagTaxiStatistic.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

namespace {

// The date follows the 36 unwritten leading bytes. The fields after it start at 36 + 32 = 68.
constexpr size_t DATE_OFFSET = 36;

// The little-endian bits are reinterpreted as signed, so 0xFFFFFFFF reads as -1; WriteI32 reverses
// this.
int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadLE32(p)); }
void WriteI32(uint8_t* p, int32_t value) { WriteLE32(p, static_cast<uint32_t>(value)); }

}  // namespace

bool tagTaxiStatistic::Read(const uint8_t* data, size_t size) {
  // On null or short input nothing is changed and the fields keep their old values.
  if (data == nullptr || size < SIZE) return false;
  std::memcpy(date, data + DATE_OFFSET, DATE_SIZE);
  // Forces a terminator even when the 32 source bytes hold none, so a 32-character date is cut to
  // 31.
  date[DATE_SIZE - 1] = '\0';
  companyCount = ReadI32(data + 68);
  vehicleCount = ReadI32(data + 72);
  drivingCount = ReadI32(data + 76);
  totalMileage = ReadLEFloat(data + 80);
  totalOperationMileage = ReadLEFloat(data + 84);
  totalTrains = ReadI32(data + 88);
  totalWorkTime = ReadLEFloat(data + 92);
  totalOperationCost = ReadLEFloat(data + 96);
  totalOnlines = ReadI32(data + 100);
  totalOnlineOperation = ReadI32(data + 104);
  totalDrivingCounts = ReadI32(data + 108);
  totalHeavy = ReadI32(data + 112);
  onlineAccOff = ReadI32(data + 116);
  totalSpeed = ReadI32(data + 120);
  return true;
}

void tagTaxiStatistic::Write(uint8_t* out) const {
  // `out` must hold at least SIZE bytes; nothing checks this. Zeroing first leaves the 36 leading
  // bytes zero.
  std::memset(out, 0, SIZE);
  // All 32 bytes are copied, the terminator included.
  std::memcpy(out + DATE_OFFSET, date, DATE_SIZE);
  WriteI32(out + 68, companyCount);
  WriteI32(out + 72, vehicleCount);
  WriteI32(out + 76, drivingCount);
  WriteLEFloat(out + 80, totalMileage);
  WriteLEFloat(out + 84, totalOperationMileage);
  WriteI32(out + 88, totalTrains);
  WriteLEFloat(out + 92, totalWorkTime);
  WriteLEFloat(out + 96, totalOperationCost);
  WriteI32(out + 100, totalOnlines);
  WriteI32(out + 104, totalOnlineOperation);
  WriteI32(out + 108, totalDrivingCounts);
  WriteI32(out + 112, totalHeavy);
  WriteI32(out + 116, onlineAccOff);
  WriteI32(out + 120, totalSpeed);
}
