// The fixed header of one track record (SqlData) and the record types that
// its `type` holds. The header is a plain record: it is filled by value and
// copied into a SqlData with SqlData::SetHeader; the item buffer that `items`
// points to belongs to the SqlData that holds the header.
// How the header is laid out in a day file's blob is SqlData's business
// (SqlData::GetBlob), not this struct's memory layout.
#pragma once

#include <cstddef>
#include <cstdint>

// Values of tagSqlDataHeader::type (3 and 5 are not used).
enum SqlDataType : uint16_t {
  SDTYPE_DEVICE_GPS = 0,      // own-protocol position
  SDTYPE_JT808_GPS = 1,       // JT/T 808 position, and taxi driver sign-out
  SDTYPE_TAXI_GPS = 2,        // taxi position
  SDTYPE_TAXI_SIGN_IN = 4,    // taxi driver sign-in
  SDTYPE_TAXI_OPERATION = 6,  // taxi operation (one fare)
};

struct tagSqlDataHeader {
  static constexpr size_t DEVIDNO_SIZE = 40;
  // Longest device number the header holds.
  static constexpr size_t MAX_DEVIDNO_LENGTH = DEVIDNO_SIZE - 1;

  char devIDNO[DEVIDNO_SIZE] = {};  // NUL-terminated
  uint16_t type = 0;                // a SqlDataType
  int32_t lat = 0;                  // 1/1,000,000 degree, negative for south
  int32_t lng = 0;                  // 1/1,000,000 degree, negative for west
  uint16_t altitude = 0;            // metres
  uint16_t speed = 0;               // km/h (1/10 km/h in own-protocol records)
  uint16_t direction = 0;           // degrees
  uint32_t gpsTime = 0;             // PackedDateTime
  int32_t itemBytes = 0;            // bytes used in the item buffer
  uint8_t* items = nullptr;         // the item buffer (owned by the SqlData)

  // Copies the device number with its NUL. A null number, or one longer than
  // 39 characters, is refused (false, field left empty): cutting it would
  // file the record under another device.
  bool SetDevIDNO(const char* device);
};
