// A taxi driver's sign-in, sign-out or trip record as the gateway publishes
// it (payload of GW_CMD_DRIVER_OPERATION, replayed from gps cache files),
// decoded. This file is the only place that knows its offsets
// (little-endian):
//   common part, 953 bytes:
//     0 position block (the 88 bytes of a tagJT808Position)
//    88 u32 kept as track item 1     92 u16 kept as track item 2
//    94 driver name (90)  184 telephone (255)  439 certificate code (510),
//       each NUL-terminated text in the system code page
//   949 record message id (u32): 0x0B03 sign-in, 0x0B04 sign-out, 0x0B05 trip
//   sign-in:   953 boot time text, up to the end of the record
//   sign-out:  973 boot time (32)  1005 close time (40), "yyyy-mm-dd hh:mi"
//             1045 trips (i32)  1081 total money (f32)
//             1093 mileage since the last sign-out (f32)
//   trip:      953 pick-up block (88)  1041 drop-off block (88)
//             1129 operation id (u32)  1133 comment id (u32)
//             1137 comment choice (u8)  1140 order id (u32)
//             1150 company licence (16, at most 15 characters)
//             1166 certificate code (19, at most 18 characters)
//             1185 get-on time, BCD YY MM DD hh mm  1190 get-off time, BCD hh mm
//             1192 metered mileage, BCD ddddd.d  1195 empty mileage, BCD ddd.d
//             1197 surcharge, BCD ddddd.d  1200 waiting time, BCD hh mm
//             1202 fare, BCD ddddd.d  1205 trip count (u32)  1209 payment type (u8)
// Only the common part is required: a body is read from a zero-padded copy,
// so fields beyond a shorter record read as zero and nothing is read past
// the caller's bytes. Texts end at their NUL or at the end of their field.
// A plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dataserver/core/tagJT808Position.h"

constexpr uint32_t TAXI_MSG_SIGN_IN = 0x0B03;
constexpr uint32_t TAXI_MSG_SIGN_OUT = 0x0B04;
constexpr uint32_t TAXI_MSG_OPERATION = 0x0B05;

struct tagTaxiDriverRecord {
  // Bytes every record has.
  static constexpr size_t COMMON_SIZE = 953;
  // End of the furthest body field (the trip's payment type).
  static constexpr size_t BODY_END = 1210;

  tagJT808Position position;
  uint32_t mileageValue = 0;  // the u32 at 88, in the order the terminal sent it
  uint16_t fuelValue = 0;     // the u16 at 92, likewise
  std::string name;
  std::string tel;
  std::string certificateCode;
  uint32_t msgId = 0;

  // Sign-in and sign-out.
  std::string bootTime;
  // Sign-out.
  std::string closeTime;
  int32_t shiftTrains = 0;
  float totalMoney = 0;
  float mileageFromLastSignOut = 0;

  // Trip.
  tagJT808Position pickUp;   // empty to occupied
  tagJT808Position dropOff;  // occupied to empty
  uint32_t operationId = 0;
  uint32_t commentId = 0;
  uint8_t commentSel = 0;
  uint32_t orderId = 0;
  std::string companyLicense;       // system code page
  std::string tripCertificateCode;  // system code page
  uint8_t getOn[5] = {};            // BCD YY MM DD hh mm
  uint8_t getOff[2] = {};           // BCD hh mm
  float cntMileage = 0;
  float emptyMileage = 0;
  float extraCost = 0;
  uint8_t waitTime[2] = {};  // BCD hh mm
  float cost = 0;
  uint32_t trips = 0;
  uint8_t tradeType = 0;

  // Decodes a record of `size` bytes: the common part and the body of its
  // message id. False (nothing decoded) when it is shorter than 953 bytes.
  bool Read(const uint8_t* data, size_t size);

  // The position of the record's document: the drop-off of a trip, else the
  // position block.
  const tagJT808Position& DocumentPosition() const;
  // "yyyy-mm-dd hh:mi" of the get-on time (year 20YY).
  std::string TimeGetOnText() const;
  // The get-on date with the get-off hour and minute: a trip over midnight
  // keeps its get-on date.
  std::string TimeGetOffText() const;
  // "hh:mi" of the waiting time.
  std::string TimeWaitText() const;
};

// The number of BCD digits (high nibble first) printed as "ddddd.d" (three
// bytes) or "ddd.d" (two bytes) and read back, so 00 12 34 gives 123.4.
float BcdDecimal(const uint8_t* bcd, size_t bytes);
