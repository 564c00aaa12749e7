// The platform's running taxi totals: one 124-byte block, the same layout in
// the data server's memory, in the Redis hash "DEV_DATABASE"/"STATISTIC" and
// in the payload of the gateway's statistics message. This file is the only
// place that knows its offsets (little-endian):
//    0 not written (36 bytes, zero in every block this system produces)
//   36 date, "yyyy-mm-dd" of the last day-document write (char[32], NUL-terminated)
//   68 companyCount   72 vehicleCount   76 drivingCount             (i32)
//   80 totalMileage   84 totalOperationMileage                      (f32)
//   88 totalTrains (i32)   92 totalWorkTime   96 totalOperationCost (f32)
//  100 totalOnlines  104 totalOnlineOperation  108 totalDrivingCounts
//  112 totalHeavy    116 onlineAccOff          120 totalSpeed       (i32)
// A plain value; the owner (CTaxiStatistic) guards it.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagTaxiStatistic {
  static constexpr size_t SIZE = 124;
  static constexpr size_t DATE_SIZE = 32;

  char date[DATE_SIZE] = {};  // always NUL-terminated
  int32_t companyCount = 0;
  int32_t vehicleCount = 0;
  int32_t drivingCount = 0;
  float totalMileage = 0;
  float totalOperationMileage = 0;
  int32_t totalTrains = 0;
  float totalWorkTime = 0;  // hours
  float totalOperationCost = 0;
  int32_t totalOnlines = 0;
  int32_t totalOnlineOperation = 0;
  int32_t totalDrivingCounts = 0;
  int32_t totalHeavy = 0;
  int32_t onlineAccOff = 0;
  int32_t totalSpeed = 0;

  // Decodes a block of `size` bytes; false (nothing decoded) when it is
  // shorter than 124 bytes.
  bool Read(const uint8_t* data, size_t size);
  // Writes the 124 bytes of the block, the first 36 zero.
  void Write(uint8_t* out) const;
};
