// The decoded additional items of one JT/T 808 location report, in host
// order, all zero before any item is applied. The comment of each field
// names the item that fills it (CRedisDevStatusCmd::CopyJT808ExtraInfo).
#pragma once

#include <cstdint>

struct tagJT808ExtraInfo {
  static constexpr int TYRE_DATA_SIZE = 30;

  uint32_t mileage;              // 0x01, 1/10 km
  uint16_t fuel;                 // 0x02, 1/10 L
  uint16_t recorderSpeed;        // 0x03, 1/10 km/h
  uint16_t eventIdToConfirm;     // 0x04
  uint8_t overspeedLocationType; // 0x11, 0 none, else area type
  uint32_t overspeedAreaId;      // 0x11, only when the location type is not 0
  uint8_t areaLocationType;      // 0x12
  uint32_t areaId;               // 0x12
  uint8_t areaDirection;         // 0x12, 0 in, 1 out
  uint32_t roadId;               // 0x13
  uint16_t roadTime;             // 0x13, seconds
  uint8_t roadResult;            // 0x13, 0 too short, 1 too long
  uint32_t videoAlarms;          // 0x14
  uint32_t videoLostChannels;    // 0x15
  uint32_t videoCoveredChannels; // 0x16
  uint16_t storageState;         // 0x17
  uint16_t drivingBehaviour;     // 0x18, bit 0 fatigue, 1 phone call, 2 smoking
  uint8_t fatigueLevel;          // 0x18, third byte
  uint32_t extendedVehicleSignal; // 0x25
  uint16_t ioStatus;             // 0x2A
  uint16_t ad1;                  // 0x2B, first two bytes
  uint16_t ad2;                  // 0x2B, last two bytes
  uint8_t signalStrength;        // 0x30
  uint8_t satelliteCount;        // 0x31
  uint16_t engineTemperature;    // 0xEC
  uint16_t engineSpeed;          // 0xEF
  uint8_t markerAlarm;           // 0x70, first byte
  uint8_t tyreData[TYRE_DATA_SIZE]; // 0x05, raw
  int16_t compartmentTemperature; // 0x06, signed
};
