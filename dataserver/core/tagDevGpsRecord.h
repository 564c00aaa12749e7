// The platform's own 72-byte position record, as devices send it, as the gps
// cache files and own-protocol payloads carry it and as the HTTP day files
// hold it back to back. Fields in host order; Read and Write are the only
// code that knows the offsets (little-endian):
//   0 GNSS time (PackedDateTime)
//   4 speed and fuel word: bits 0-13 speed (1/10 km/h), 14-31 fuel (1/100)
//   8 mileage (u32, 1/1000)
//  12 direction word: bits 0-8 angle, 9-11 not interpreted, 12-15 network
//     type, 16-29 odometer reading, 30-31 not interpreted
//  16 status0 .. 28 status3 (u32; status0 bit 0 position valid, bit 15 batch)
//  32 sensor0 .. 38 sensor3 (s16 temperatures)
//  40 longitude, 44 latitude (s32, degrees x 1,000,000)
//  48 altitude (s32, metres)  52 parking time (s32)
//  56 second longitude, 60 second latitude (s32, used when 40 / 44 hold 0)
//  64 OBD word (low 16 bits engine speed)  68 not used
// A plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagDevGpsRecord {
  static constexpr size_t SIZE = 72;
  // Bits of status0: the position is valid; a batch (backlog) record.
  static constexpr uint32_t STATUS0_VALID = 1u << 0;
  static constexpr uint32_t STATUS0_BATCH = 1u << 15;

  uint32_t gnssTime = 0;
  uint32_t speedFuel = 0;
  uint32_t mileage = 0;
  uint32_t direction = 0;
  uint32_t status[4] = {};
  int16_t sensor[4] = {};
  int32_t longitude = 0;
  int32_t latitude = 0;
  int32_t altitude = 0;
  int32_t parkingTime = 0;
  int32_t longitude2 = 0;
  int32_t latitude2 = 0;
  uint32_t obd = 0;
  uint32_t reserved = 0;

  // Decodes a record of `size` bytes; false (nothing decoded) when it is
  // shorter than 72 bytes.
  bool Read(const uint8_t* data, size_t size);
  // Writes the 72 bytes of the record.
  void Write(uint8_t* out) const;

  // The packed fields of the speed and fuel, direction and OBD words. The
  // setters keep the other bits of the word and take the low bits of the
  // value that fit the field.
  uint32_t GetSpeed() const { return speedFuel & 0x3FFFu; }
  uint32_t GetFuel() const { return (speedFuel >> 14) & 0x3FFFFu; }
  uint32_t GetAngle() const { return direction & 0x1FFu; }
  uint32_t GetNetworkType() const { return (direction >> 12) & 0xFu; }
  uint32_t GetOdometer() const { return (direction >> 16) & 0x3FFFu; }
  uint32_t GetObdRpm() const { return obd & 0xFFFFu; }
  // Degrees x 1,000,000: the coordinate, or the second one when it is 0.
  int32_t GetLongitudeE6() const { return longitude != 0 ? longitude : longitude2; }
  int32_t GetLatitudeE6() const { return latitude != 0 ? latitude : latitude2; }
  void SetSpeed(uint32_t value) { SetBits(speedFuel, 0, 0x3FFFu, value); }
  void SetFuel(uint32_t value) { SetBits(speedFuel, 14, 0x3FFFFu, value); }
  void SetAngle(uint32_t value) { SetBits(direction, 0, 0x1FFu, value); }
  void SetNetworkType(uint32_t value) { SetBits(direction, 12, 0xFu, value); }
  void SetOdometer(uint32_t value) { SetBits(direction, 16, 0x3FFFu, value); }
  void SetObdRpm(uint32_t value) { SetBits(obd, 0, 0xFFFFu, value); }

 private:
  static void SetBits(uint32_t& word, int shift, uint32_t mask, uint32_t value) {
    word = (word & ~(mask << shift)) | ((value & mask) << shift);
  }
};
