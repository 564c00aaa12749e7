// Unsigned numbers of 1 to 4 bytes read by offset from a byte string, for
// tests that decode what the code under test wrote or built (the caller has
// checked that the bytes exist), and the bytes of a number in either order,
// for expected records and built messages. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Little-endian.
inline uint32_t ReadLEAt(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

// Big-endian.
inline uint32_t ReadBEAt(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Writes the `width` low bytes of a value at `at`, least significant first
// (the bytes exist).
inline void PutLEAt(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes the IEEE bits of a double or a float at `at`, little-endian.
inline void PutDoubleAt(std::string& bytes, size_t at, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  PutLEAt(bytes, at, bits, 8);
}
inline void PutFloatAt(std::string& bytes, size_t at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  PutLEAt(bytes, at, bits, 4);
}

// The `width` low bytes of a value, least significant first.
inline std::string LEBytes(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The `width` low bytes of a value, most significant first.
inline std::string BEBytes(uint64_t value, size_t width) {
  std::string bytes(width, '\0');
  for (size_t i = 0; i < width; ++i)
    bytes[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

inline std::string LE32Bytes(uint32_t value) { return LEBytes(value, 4); }
