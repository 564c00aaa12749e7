// The device-number field of the track record header (plain record).
#include "dataserver/storage/tagSqlDataHeader.h"

#include <cstring>

bool tagSqlDataHeader::SetDevIDNO(const char* device) {
  std::memset(devIDNO, 0, sizeof(devIDNO));
  if (device == nullptr) return false;
  const size_t length = strnlen(device, DEVIDNO_SIZE);
  if (length > MAX_DEVIDNO_LENGTH) return false;
  std::memcpy(devIDNO, device, length);
  return true;
}
