// Decoding of the gateway packet header by offset.
#include "dataserver/core/tagGwPacketHeader.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"

bool tagGwPacketHeader::Read(const uint8_t* data, size_t size) {
  // Nothing is set before this check, so a short buffer leaves the header unchanged.
  if (data == nullptr || size < SIZE) return false;
  kind = ReadLE32(data + 0);
  msgId = ReadLE32(data + 4);
  length = ReadLE32(data + 12);
  subPackageFlag = ReadLE16(data + 84);
  packageTotal = ReadLE16(data + 86);
  packageIndex = ReadLE16(data + 88);
  backlogCount = ReadLE32(data + 90);
  const void* terminator = std::memchr(data + DEVIDNO_OFFSET, 0, DEVIDNO_KEPT);
  // devIDNO points into data and is valid only while data lives; a number filling all 32 bytes
  // with no NUL gives null.
  devIDNO = terminator != nullptr ? reinterpret_cast<const char*>(data + DEVIDNO_OFFSET) : nullptr;
  return true;
}
