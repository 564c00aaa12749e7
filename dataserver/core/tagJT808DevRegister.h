// A device's JT/T 808 terminal registration: the first 177 bytes of its
// GW_CMD_DEV_ONLINE payload, laid out as the JT/T 808-2019 registration
// body: province id (2 bytes), city id (2), manufacturer id (11), terminal
// model (30), terminal id (30), plate colour (1 byte at offset 75) and the
// plate number (system code page text from offset 76). Kept as raw bytes and
// read by offset. Records come from a process-wide locked node pool
// (functions below, thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tagJT808DevRegister {
  static constexpr size_t SIZE = 177;
  static constexpr size_t PLATE_COLOR_OFFSET = 75;
  static constexpr size_t PLATE_NUMBER_OFFSET = 76;

  uint8_t bytes[SIZE];

  // Copies the first 177 bytes of data; a shorter payload leaves the rest 0.
  void Assign(const uint8_t* data, size_t size);
  uint8_t GetPlateColor() const { return bytes[PLATE_COLOR_OFFSET]; }
  // The plate text up to its NUL or the end of the record.
  std::string GetPlateNumber() const;
};

static_assert(sizeof(tagJT808DevRegister) == 177, "pooled record size");

// Creates the pool with `count` records; a second call keeps the first pool.
void CreateJT808DevRegisterPool(uint32_t count);
// Deletes the pool and its free records; records handed out stay valid.
void DestroyJT808DevRegisterPool();
// A record with undefined contents (callers Assign it).
tagJT808DevRegister* AllocJT808DevRegister();
// Null is ignored.
void FreeJT808DevRegister(tagJT808DevRegister* record);
