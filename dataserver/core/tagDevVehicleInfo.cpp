/*
 * Decodes the vehicle block of position and alarm payloads into plate, colour, extended status and
 * position flag.
 */
#include "dataserver/core/tagDevVehicleInfo.h"

#include <cstring>

#include "dataserver/core/TextTimeConversions.h"

bool tagDevVehicleInfo::Read(const uint8_t* data, size_t size) {
  if (data == nullptr || size < SIZE) return false;
  // The extra zero byte ends a plate that fills all 32 bytes, so the scan below stops in bounds.
  char plate[PLATE_SIZE + 1] = {};
  std::memcpy(plate, data + 4, PLATE_SIZE);
  const size_t length = GbkPrefixLength(plate, PLATE_SIZE - 1);
  std::memset(plateNumber, 0, sizeof(plateNumber));
  std::memcpy(plateNumber, plate, length);
  plateColor = static_cast<int8_t>(data[36]);
  extStatus = data[37];
  positionFlag = size >= ALARM_SIZE ? data[42] : 0;
  return true;
}
