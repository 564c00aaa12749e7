// Attribute ids of the items of a track record (SqlData). Ids 1 to 255 are
// JT/T 808 additional items copied unchanged from a location report (their
// bytes in the terminal's big-endian order); from 256 up the program's own,
// whose multi-byte values are little-endian. Ids 260, 269, 279, 280 and 282
// are reserved: no record carries them.
#pragma once

#include <cstdint>

enum SqlDataAttr : uint16_t {
  SDATTR_PLATE_NO = 256,             // 30 bytes UTF-8 (JT/T 808, taxi) or 32 bytes GBK
  SDATTR_PLATE_COLOR = 257,          // 1
  SDATTR_STATUS_BYTE = 258,          // 1, low byte of the status word
  SDATTR_DEV_STATUS = 259,           // 16, status0..status3
  SDATTR_PARKING_TIME = 261,         // 4
  SDATTR_FUEL = 262,                 // 4
  SDATTR_MILEAGE = 263,              // 4, 1/1000 units
  SDATTR_DIRECTION_HIGH_BITS = 264,  // 1
  SDATTR_NETWORK_TYPE = 265,         // 1
  SDATTR_ODOMETER = 266,             // 2
  SDATTR_TEMP_SENSORS = 267,         // 8, four i16
  SDATTR_OBD_RPM = 268,              // 4
  SDATTR_STATUS = 270,               // 4, JT/T 808 status word
  SDATTR_ALARM = 271,                // 4, alarm word
  SDATTR_PLAT_ALARM_FLAG = 272,      // 1, marker flag
  SDATTR_BATCH = 273,                // 1, non-zero for a batch-upload position
  SDATTR_AREA_SLOTS = 274,           // 80, ten {i32 value, i32 area type}
  SDATTR_DRIVER_NAME = 275,          // text
  SDATTR_DRIVER_TEL = 276,           // text
  SDATTR_CERTIFICATE_CODE = 277,     // text
  SDATTR_BOOT_TIME = 278,            // text
  SDATTR_TRAINS = 281,               // 4
  SDATTR_OPERATION_ID = 283,         // 4
  SDATTR_COMMENT_ID = 284,           // 4
  SDATTR_COMMENT_SEL = 285,          // 1
  SDATTR_ORDER_ID = 286,             // 4
  SDATTR_COMPANY_LICENSE = 287,      // text, UTF-8
  SDATTR_TIME_GET_ON = 288,          // text
  SDATTR_TIME_GET_OFF = 289,         // text
  SDATTR_CNT_MILEAGE = 290,          // 4, f32 km
  SDATTR_EMPTY_MILEAGE = 291,        // 4, f32 km
  SDATTR_EXTRA_COST = 292,           // 4, f32
  SDATTR_TIME_WAIT = 293,            // text
  SDATTR_COST = 294,                 // 4, f32
  SDATTR_TRADE_TYPE = 295,           // 1
  SDATTR_POSITION = 296,             // 8, {i32 longitude, i32 latitude}
};
