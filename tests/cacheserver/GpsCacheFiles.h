// Reading gps cache files the way the data server does, by offset, without
// the code under test: u32 type at 0, the 32 device-number bytes at 4, u32
// data length at 36, the data at 40, little-endian, records back to back.
// Also the 32 device-number bytes a packet header carries, for expected
// records. Header only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/ByteFields.h"
#include "tests/support/TestFiles.h"

namespace cachetest {

// Record types as the data server's replay tells them apart.
constexpr uint32_t kOwnProtocolPosition = 0;
constexpr uint32_t kJT808Position = 1;
constexpr uint32_t kJT808BatchItem = 2;
constexpr uint32_t kTaxiPosition = 3;
constexpr uint32_t kDriverOperation = 4;

struct CacheRecord {
  uint32_t type = 0;
  std::string devIDNO;  // the 32 bytes as stored
  std::string data;

  bool operator==(const CacheRecord& other) const {
    return std::tie(type, devIDNO, data) == std::tie(other.type, other.devIDNO, other.data);
  }
  bool operator<(const CacheRecord& other) const {
    return std::tie(type, devIDNO, data) < std::tie(other.type, other.devIDNO, other.data);
  }
};

inline void PrintTo(const CacheRecord& r, std::ostream* os) {
  *os << "{type " << r.type << ", dev " << r.devIDNO.substr(0, r.devIDNO.find('\0')) << ", "
      << r.data.size() << " bytes}";
}

// The 32 stored device-number bytes of a number: the text, its NUL, then
// zero bytes (what a header built with zeros behind the number carries).
inline std::string Dev32(const std::string& number) {
  std::string bytes = number;
  bytes.resize(32, '\0');
  return bytes;
}

// One record's bytes, built by hand.
inline std::string RecordBytes(uint32_t type, const std::string& dev32, const std::string& data) {
  return LE32Bytes(type) + dev32 + LE32Bytes(static_cast<uint32_t>(data.size())) + data;
}

// The records of a file's bytes; *rest gets the bytes after the last whole
// record (0 for a well-formed file).
inline std::vector<CacheRecord> DecodeRecords(const std::string& bytes, size_t* rest = nullptr) {
  std::vector<CacheRecord> records;
  size_t at = 0;
  while (bytes.size() - at >= 40) {
    const uint32_t length = ReadLEAt(bytes, at + 36, 4);
    if (length > 4096 || bytes.size() - at - 40 < length) break;
    records.push_back(
        {ReadLEAt(bytes, at, 4), bytes.substr(at + 4, 32), bytes.substr(at + 40, length)});
    at += 40 + length;
  }
  if (rest != nullptr) *rest = bytes.size() - at;
  return records;
}

inline std::vector<CacheRecord> ReadCacheFile(const std::filesystem::path& path,
                                              size_t* rest = nullptr) {
  return DecodeRecords(ReadFileText(path), rest);
}

// The names in a directory, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace cachetest
