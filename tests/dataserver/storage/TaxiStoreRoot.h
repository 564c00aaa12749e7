// What the taxi tests share: the day files of TrackFilesRoot, with
// "..\database.ini" pointing [MongoDB] at the test program's MongoDB test
// server (databases dropped), [Trace] at the store path under test and, on
// request, [Redis] at the shared redis-server with a started Redis writer;
// fresh device caches, MongoDB writers and taxi totals that are the
// process-wide ones while the fixture lives; and taxi position blocks built
// by offset. Header only; construct on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisWriter.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/BuildOutput.h"
#include "tests/support/HexBytes.h"
#include "tests/support/ByteFields.h"
#include "tests/support/RedisServer.h"
#include "tests/support/SystemTimes.h"

namespace taxitest {

using gwtest::PutLE16;
using gwtest::PutLE32;

// A taxi position block of 88 bytes, laid out by offset: the gateway's
// taxi position record without its additional items, and the position
// blocks of the driver records.
struct Block {
  uint32_t alarm = 0;
  uint32_t status = 0;
  double lat = 22.54321;
  double lng = 113.9;
  uint16_t altitude = 12;
  float speed = 42.5f;
  uint16_t direction = 181;
  SYSTEMTIME time = MakeSystemTime(2019, 10, 8, 14, 5, 30);
  uint32_t batch = 0;
  std::string plate =
      "\xBE\xA9"
      "B12345";  // GBK
  uint8_t marker = 0;
  uint32_t parking = 0;
  uint8_t color = 2;

  std::string Bytes() const {
    std::string s(88, '\0');
    PutLE32(s, 0, alarm);
    PutLE32(s, 4, status);
    PutDoubleAt(s, 8, lat);
    PutDoubleAt(s, 16, lng);
    PutLE16(s, 24, altitude);
    PutFloatAt(s, 26, speed);
    PutLE16(s, 30, direction);
    const WORD fields[8] = {time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
                            time.wHour, time.wMinute, time.wSecond,    time.wMilliseconds};
    for (int i = 0; i < 8; ++i) PutLE16(s, 32 + 2 * i, fields[i]);
    PutLE32(s, 48, batch);
    s.replace(52, plate.size(), plate);
    s[82] = static_cast<char>(marker);
    PutLE32(s, 83, parking);
    s[87] = static_cast<char>(color);
    return s;
  }
};

// The plate of Block in UTF-8.
constexpr char kPlateUtf8[] = "京B12345";

// A taxi driver record laid out by offset: the 953-byte common part, then
// the body of its kind. Texts are written as given (zero-terminated by the
// zeros around them unless they fill their field).
struct DriverRecord {
  Block position;
  uint32_t item1 = 0x01020304;            // kept as track item 1
  uint16_t item2 = 0x0506;                // kept as track item 2
  std::string name = "\xD5\xC5\xC8\xFD";  // 张三 in GBK
  std::string tel = "13800138000";
  std::string certificateCode =
      "\xE8\xAF\x81"
      "A1";  // 证A1, already UTF-8
  uint32_t msgId = 0x0B03;

  std::string Common() const {
    std::string s(953, '\0');
    s.replace(0, 88, position.Bytes());
    PutLE32(s, 88, item1);
    PutLE16(s, 92, item2);
    s.replace(94, name.size(), name);
    s.replace(184, tel.size(), tel);
    s.replace(439, certificateCode.size(), certificateCode);
    PutLE32(s, 949, msgId);
    return s;
  }
};

inline std::string SignIn(DriverRecord record, const std::string& bootTime) {
  record.msgId = 0x0B03;
  return record.Common() + bootTime + std::string(1, '\0');
}

inline std::string SignOut(DriverRecord record, const std::string& bootTime,
                           const std::string& closeTime, int32_t trains, float money,
                           float mileage) {
  record.msgId = 0x0B04;
  std::string s = record.Common() + std::string(1097 - 953, '\0');
  s.replace(953, 20, std::string(20, '\x5A'));  // not read
  s.replace(973, bootTime.size(), bootTime);
  s.replace(1005, closeTime.size(), closeTime);
  PutLE32(s, 1045, static_cast<uint32_t>(trains));
  PutFloatAt(s, 1081, money);
  PutFloatAt(s, 1093, mileage);
  return s;
}

// The trip body's fields after the two blocks, from offset 1129.
struct Trip {
  Block pickUp;
  Block dropOff;
  uint32_t operationId = 0xFEDCBA98;
  uint32_t commentId = 77;
  uint8_t commentSel = 3;
  uint32_t orderId = 123456;
  std::string companyLicense = "LIC-0001";
  std::string certificateCode =
      "\xD4\xC1"
      "CC-9";  // 粤CC-9 in GBK
  std::string getOn = "19 10 08 14 05";
  std::string getOff = "15 30";
  std::string cntMileage = "00 12 34";
  std::string emptyMileage = "05 67";
  std::string extraCost = "00 00 25";
  std::string waitTime = "01 30";
  std::string cost = "00 45 60";
  uint32_t trips = 9;
  uint8_t tradeType = 2;
};

inline std::string Operation(DriverRecord record, const Trip& trip) {
  record.msgId = 0x0B05;
  std::string s = record.Common() + std::string(1210 - 953, '\0');
  s.replace(953, 88, trip.pickUp.Bytes());
  s.replace(1041, 88, trip.dropOff.Bytes());
  PutLE32(s, 1129, trip.operationId);
  PutLE32(s, 1133, trip.commentId);
  s[1137] = static_cast<char>(trip.commentSel);
  PutLE32(s, 1140, trip.orderId);
  s.replace(1150, trip.companyLicense.size(), trip.companyLicense);
  s.replace(1166, trip.certificateCode.size(), trip.certificateCode);
  const std::pair<size_t, std::string> bcd[] = {{1185, trip.getOn},      {1190, trip.getOff},
                                                {1192, trip.cntMileage}, {1195, trip.emptyMileage},
                                                {1197, trip.extraCost},  {1200, trip.waitTime},
                                                {1202, trip.cost}};
  for (const auto& field : bcd) {
    const std::string bytes = FromHex(field.second);
    s.replace(field.first, bytes.size(), bytes);
  }
  PutLE32(s, 1205, trip.trips);
  s[1209] = static_cast<char>(trip.tradeType);
  return s;
}

// Canonical JSON of a document written as relaxed JSON (numbers without a
// dot are int32, with a dot double).
inline std::string Canonical(const std::string& relaxed) {
  bson_t* document = kelvanetest::Doc(relaxed);
  const std::string json = kelvanetest::Json(document);
  bson_destroy(document);
  return json;
}

// The f32 and i32 at an offset of a statistics block.
inline float F32(const std::string& bytes, size_t at) {
  const uint32_t bits = ReadLEAt(bytes, at, 4);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
inline int32_t I32(const std::string& bytes, size_t at) {
  return static_cast<int32_t>(ReadLEAt(bytes, at, 4));
}
inline std::string BlockOf(CTaxiStatistic& totals) {
  const auto block = totals.GetBlock();
  return std::string(block.begin(), block.end());
}

inline const uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}
inline uint32_t Size(const std::string& bytes) { return static_cast<uint32_t>(bytes.size()); }

class TaxiStoreRoot {
 public:
  // trace: the [Trace] MongoDB value; redis: publish through a started writer.
  explicit TaxiStoreRoot(int trace, bool redis = false) {
    std::string ini =
        "[MongoDB]\nIP=127.0.0.1\nPort=" + std::to_string(kelvanetest::SharedServer().Port()) +
        "\nUser=" + kelvanetest::kDefaultUser + "\nPassword=" + kelvanetest::kDefaultPassword +
        "\n[Trace]\nMongoDB=" + std::to_string(trace) + "\n";
    if (redis) {
      EXPECT_TRUE(RedisServer::Shared().IsRunning());
      InstallVarnoLibrary(files_.Root());
      ini += "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(RedisServer::Shared().Port()) +
             "\nPwd=\nDB=0\n";
      RedisServer::Shared().Command({"DEL", "DEV_DATABASE"});
    }
    files_.Root().WriteFile("database.ini", ini);
    manager_ = std::make_unique<CMongoDBManager>();
    kelvanetest::DropDatabases(*manager_);
    if (redis) {
      redis_ = std::make_unique<CRedisWriter>();
      redis_->Start();
    }
  }
  ~TaxiStoreRoot() {
    if (redis_) redis_->Stop();
  }
  TaxiStoreRoot(const TaxiStoreRoot&) = delete;
  TaxiStoreRoot& operator=(const TaxiStoreRoot&) = delete;

  CMongoDBManager& Manager() { return *manager_; }
  daytest::TrackFilesRoot& Files() { return files_; }
  ConsoleCapture& Console() { return files_.Console(); }
  CTaxiStatistic& Totals() { return totals_; }

  // The stored documents of a collection as canonical JSON, without "_id".
  std::vector<std::string> Find(const char* database, const char* collection,
                                const std::string& filter = "{}") {
    return kelvanetest::FindAll(*manager_, database, collection, filter);
  }
  // Writes the pushed track records and returns the rows of the day file.
  std::vector<daytest::Row> Rows(const std::string& day) {
    files_.Writer().ProcSQLData();
    return files_.RowsOf(day);
  }
  // The published statistics block ("" when none).
  std::string Published() {
    return RedisServer::Shared().Command({"HGET", "DEV_DATABASE", "STATISTIC"});
  }

 private:
  daytest::TrackFilesRoot files_;
  std::unique_ptr<CMongoDBManager> manager_;
  CDrivingAreaCache areas_;
  CFenceAlarmCache fences_;
  CMongoDocWriter documents_;
  CVehiclePathData paths_;
  CBatchBacklog backlog_;
  CTaxiStatistic totals_;
  std::unique_ptr<CRedisWriter> redis_;
};

}  // namespace taxitest
