// The day-file rows that one round of the sample traffic (tools/SampleTraffic)
// leaves, as the tests of the whole system compare them: device, GNSS time,
// coordinates, validity and the blob's record type (decoded by offset here),
// and the rows of every day file of a TraceData directory read back with
// SQLite itself. Header only; stateless.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/dataserver/storage/DayFile.h"
#include "tools/SampleTraffic.h"

namespace traffictest {

// Track record types of the day files' blob.
constexpr uint16_t kDeviceGps = 0;
constexpr uint16_t kJT808Gps = 1;
constexpr uint16_t kTaxiGps = 2;
constexpr uint16_t kTaxiSignIn = 4;
constexpr uint16_t kTaxiOperation = 6;

// One day-file row as the tests compare it.
struct StoredRow {
  std::string devIDNO;
  std::string gpstime;
  int64_t lat;
  int64_t lng;
  int64_t gnssvalid;
  uint16_t blobType;
  auto Key() const { return std::tie(devIDNO, gpstime, lat, lng, gnssvalid, blobType); }
  bool operator<(const StoredRow& o) const { return Key() < o.Key(); }
  bool operator==(const StoredRow& o) const { return Key() == o.Key(); }
};

inline void PrintTo(const StoredRow& r, std::ostream* os) {
  *os << "{" << r.devIDNO << " " << r.gpstime << " " << r.lat << "," << r.lng << " valid "
      << r.gnssvalid << " type " << r.blobType << "}";
}

// A coordinate the terminal sent in millionths of a degree, as the day file
// keeps the decoded degrees: times 1,000,000, truncated.
inline int64_t Decoded(uint32_t millionths) {
  return static_cast<int64_t>(millionths / 1000000.0 * 1000000.0);
}

// The rows of a round's batch items, stored once: 3 items of 13800138002
// and 5 of 13800138003, one second apart from the round's time.
inline std::vector<StoredRow> LiveRows(const SampleTime& time) {
  std::vector<StoredRow> rows;
  const auto at = [&](int second) { return FormatSampleTime(AddSeconds(time, second)); };
  for (int i = 0; i < 3; ++i)
    rows.push_back({"13800138002", at(i), Decoded(39915000 + 200 * i),
                    Decoded(116404000 + 300 * i), 1, kJT808Gps});
  for (int i = 0; i < 5; ++i)
    rows.push_back({"13800138003", at(i), Decoded(31230400 + 200 * i),
                    Decoded(121473700 + 300 * i), 1, kJT808Gps});
  return rows;
}

// The rows of a round's gps cache records once replayed: the batch items
// again, the single report, the own-protocol and taxi positions and the
// three driver records (sign-in, trip, sign-out), all at the round's time.
inline std::vector<StoredRow> ReplayRows(const SampleTime& time) {
  std::vector<StoredRow> rows = LiveRows(time);
  const std::string at = FormatSampleTime(time);
  rows.push_back({"50010001", at, 23129100, 113264500, 1, kDeviceGps});
  rows.push_back({"13800138001", at, Decoded(39904200), Decoded(116407400), 1, kJT808Gps});
  const int64_t taxiLat = Decoded(22543100);
  const int64_t taxiLng = Decoded(114057900);
  rows.push_back({"31000001", at, taxiLat, taxiLng, 1, kTaxiGps});
  for (uint16_t type : {kTaxiSignIn, kTaxiOperation, kJT808Gps})
    rows.push_back({"31000001", at, taxiLat, taxiLng, 1, type});
  return rows;
}

// The parts joined and sorted.
inline std::vector<StoredRow> Join(const std::vector<std::vector<StoredRow>>& parts) {
  std::vector<StoredRow> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

// The rows of one day file, sorted.
inline std::vector<StoredRow> ReadStoredRows(const std::filesystem::path& dayFile) {
  std::vector<StoredRow> rows;
  daytest::DayFile file(dayFile.string());
  for (const daytest::Row& row : file.Rows())
    rows.push_back({row.devIDNO, row.gpstime, row.lat, row.lng, row.gnssvalid,
                    daytest::DecodeBlob(row.blob).type});
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace traffictest
