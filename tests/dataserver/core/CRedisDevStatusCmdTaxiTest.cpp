// Taxi positions replayed from the gps cache files (called as the replay
// calls them: no header, message id 0) and the device parameter message,
// against the MongoDB test server and the day files: the position document
// and the last position read back key by key and type by type, the status
// flags, the alarm array, invalid positions, update-many under a backlog,
// and the parameter walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/tagJT808ExtraInfo.h"
#include "tests/dataserver/storage/TaxiStoreRoot.h"
#include "tests/support/FixedLocalTime.h"
#include "tests/support/HexBytes.h"

namespace {

using kelvanetest::Doc;
using kelvanetest::Json;
using taxitest::Block;
using taxitest::Canonical;
using taxitest::Data;
using taxitest::Size;
using taxitest::TaxiStoreRoot;

// Mileage 1234.5 km, fuel 10.0 L, area 1/7/out, road 11/120 s/too long, and
// an item that the taxi path does not take.
const std::string kItems =
    FromHex("01 04 00003039  02 02 0064  12 06 01 00000007 01  13 07 0000000B 0078 01  30 01 1F");

// The twelve flags of a status word in their stored order, as relaxed JSON.
std::string Flags(uint32_t status) {
  const std::pair<const char*, int> flags[12] = {
      {"accOn", 8},           {"gnssValid", 0},       {"inService", 3},    {"latLngEncrypted", 5},
      {"fuelNormal", 10},     {"electricNormal", 11}, {"doorLocked", 12},  {"vehicleLocked", 13},
      {"operationLimit", 14}, {"vehicleWeight", 9},   {"vehicleOrder", 4}, {"faceMatch", 19}};
  std::string json;
  for (int i = 0; i < 12; ++i)
    json += std::string("\"") + flags[i].first +
            "\": " + std::to_string((status >> flags[i].second) & 1) + ", ";
  return json;
}

class TaxiPositions : public testing::Test {
 protected:
  void Replay(CRedisDevStatusCmd& cmd, const std::string& device, const std::string& record,
              const tagGwPacketHeader* header = nullptr) {
    EXPECT_EQ(cmd.ProcTaxiGpsData(device.c_str(), header, 0, Data(record), Size(record)), 1);
  }
  FixedLocalTime now_{MakeSystemTime(2019, 10, 8, 15, 0, 0)};
};

TEST_F(TaxiPositions, MongoPathWritesThePositionDocumentAndTheLastPosition) {
  TaxiStoreRoot root(1);
  CRedisDevStatusCmd cmd;
  GetFenceAlarmCache()->SetAlarmInfo("taxi-1", 27, 0x0001, 5, 99);  // a marked area
  Block block;
  block.status = 0x121;  // bits 0, 5 and 8
  block.alarm = (1u << 20) | (1u << 21);
  block.parking = 0x80000000;
  Replay(cmd, "taxi-1", block.Bytes() + kItems);

  const std::string alarms =
      R"("alarms": [{"type": "20", "data": {"fenceType": 1, "fenceID": 7, "isEntering": 1}},
                    {"type": "21", "data": {"roadID": 11, "duration": 120, "isOverTime": 1}}],
         "platAlarms": [{"type": {"$numberLong": "27"}, "markerType": 5}])";
  const std::string position =
      R"("plateIdNo": "京B12345", "plateColor": 2, "loc": {"lng": 113.9, "lat": 22.54321},
         "altitude": 12, "speed": 42.5, "angle": 181, "mileage": 1234.5, "fuel": 10.0,
         "datetime": "2019-10-08 14:05:30", )";
  EXPECT_EQ(root.Find("vehicle", "drivingroute"),
            std::vector<std::string>{
                Canonical(R"({"devIDNO": "taxi-1", )" + position + R"("taxiStatus": {)" +
                          Flags(0x121) + R"("vehicleE2H": 1, )" + alarms +
                          R"(}, "bBatch": false, "createtime": "2019-10-08 15:00:00"})")});
  // A valid position is the last position too, with the marker flag set.
  EXPECT_EQ(root.Find("vehicle", "drivinglastroute"),
            std::vector<std::string>{Canonical(
                R"({"devIDNO": "taxi-1", "date": "2019-10-08", "event": "status", )" + position +
                R"("extStatus": 1, "parkingTime": -2147483648,
                   "statusDWord": {"$numberLong": "289"}, "alarmsDWord": {"$numberLong": "3145728"},
                   "taxiStatus": {)" +
                Flags(0x121) + alarms +
                R"(}, "region": {"minlng": 113.9, "maxlng": 113.9, "minlat": 22.54321,
                   "maxlat": 22.54321}})")});
}

TEST_F(TaxiPositions, StatusWordGivesTheTwelveFlagsAndVehicleE2H) {
  TaxiStoreRoot root(1);
  CRedisDevStatusCmd cmd;
  struct Case {
    uint32_t status;
    int e2h;
  };
  const Case cases[] = {{0x121, 1}, {0x40, 2}, {0x60, 1}, {0x0, 0}, {0x87F7F, 1}};
  for (const Case& c : cases) {
    Block block;
    block.status = c.status;
    Replay(cmd, "flags-" + std::to_string(c.status), block.Bytes());
  }
  for (const Case& c : cases) {
    const std::string device = "flags-" + std::to_string(c.status);
    const std::vector<std::string> found =
        root.Find("vehicle", "drivingroute", R"({"devIDNO": ")" + device + R"("})");
    ASSERT_EQ(found.size(), 1u) << device;
    const std::string status =
        Canonical("{" + Flags(c.status) + R"("vehicleE2H": )" + std::to_string(c.e2h) +
                  R"(, "alarms": [], "platAlarms": []})");
    EXPECT_NE(found[0].find(R"("taxiStatus" : )" + status), std::string::npos)
        << device << ": " << found[0];
  }
}

TEST_F(TaxiPositions, AnInvalidPositionLeavesTheAreasLastPointInTheLastPosition) {
  struct Case {
    int trace;
    uint32_t status;
    double lng;
    double lat;
  };
  const Case cases[] = {
      {0, 0x0, 114.5, 23.0}, {0, 0x1, 0.0, 0.0}, {1, 0x0, 114.5, 23.0}, {1, 0x1, 0.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("trace " + std::to_string(c.trace) + " status " + std::to_string(c.status));
    TaxiStoreRoot root(c.trace);
    CRedisDevStatusCmd cmd;
    Block first;
    first.status = 0x1;
    Replay(cmd, "taxi-2", first.Bytes());
    Block later = first;
    later.status = c.status;
    later.lng = c.lng;
    later.lat = c.lat;
    later.time.wMinute = 6;
    Replay(cmd, "taxi-2", later.Bytes());

    const std::vector<std::string> last = root.Find("vehicle", "drivinglastroute");
    ASSERT_EQ(last.size(), 1u);
    // Without a fix the last position is where the area's last point is:
    // the position itself, unless it has no coordinates at all.
    const bool noCoordinates = c.lng == 0.0 && c.lat == 0.0;
    const std::string loc = Canonical(noCoordinates ? R"({"lng": 113.9, "lat": 22.54321})"
                                                    : R"({"lng": 114.5, "lat": 23.0})");
    EXPECT_NE(last[0].find(R"("loc" : )" + loc), std::string::npos) << last[0];
    EXPECT_NE(last[0].find(R"("datetime" : "2019-10-08 14:06:30")"), std::string::npos);
    const std::vector<std::string> documents = root.Find("vehicle", "drivingroute");
    if (c.trace == 0) {
      EXPECT_TRUE(documents.empty());
      const std::vector<daytest::Row> rows = root.Rows("2019-10-08.dat");
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(daytest::DecodeBlob(rows[1].blob).type, SDTYPE_TAXI_GPS);
      EXPECT_EQ(rows[1].gnssvalid, int64_t(c.status & 1));
    } else {
      ASSERT_EQ(documents.size(), 2u);
      // The position document keeps the position's own coordinates.
      EXPECT_NE(
          documents[1].find(R"("loc" : )" + Canonical("{\"lng\": " + std::to_string(c.lng) +
                                                      ", \"lat\": " + std::to_string(c.lat) + "}")),
          std::string::npos)
          << documents[1];
    }
  }
}

TEST_F(TaxiPositions, ABacklogBatchesTheDocumentAndUpdatesEveryMatchingLastPosition) {
  TaxiStoreRoot root(1);
  CRedisDevStatusCmd cmd;
  // Without the unique index (the databases were dropped) two documents match.
  kelvanetest::WithCollection(root.Manager(), "vehicle", "drivinglastroute", [](auto* coll) {
    for (int i = 0; i < 2; ++i) {
      bson_t* document = Doc(R"({"devIDNO": "taxi-3", "date": "2019-10-08", "speed": 0.0})");
      EXPECT_TRUE(mongoc_collection_insert_one(coll, document, nullptr, nullptr, nullptr));
      bson_destroy(document);
    }
  });
  auto speeds = [&root] {
    std::vector<std::string> found;
    for (const std::string& json : root.Find("vehicle", "drivinglastroute"))
      found.push_back(json.substr(json.find(R"("speed")"), 38));
    return found;
  };

  gwtest::Packet packet;
  packet.backlog = 3501;
  const std::string headerBytes = packet.Bytes();
  tagGwPacketHeader header;
  ASSERT_TRUE(header.Read(Data(headerBytes), headerBytes.size()));
  Block block;
  block.status = 0x1;
  block.speed = 60.0f;
  Replay(cmd, "taxi-3", block.Bytes(), &header);
  EXPECT_EQ(speeds(), std::vector<std::string>(2, R"("speed" : { "$numberDouble" : "60.0" })"));
  EXPECT_TRUE(root.Find("vehicle", "drivingroute").empty()) << "waits in the thread's batch";

  // Replayed: backlog 0, one document updated, the batch flushed before the insert.
  block.speed = 30.0f;
  Replay(cmd, "taxi-3", block.Bytes());
  EXPECT_EQ(speeds(), (std::vector<std::string>{R"("speed" : { "$numberDouble" : "30.0" })",
                                                R"("speed" : { "$numberDouble" : "60.0" })"}));
  EXPECT_EQ(root.Find("vehicle", "drivingroute").size(), 2u);
}

TEST_F(TaxiPositions, WithoutAnAreaOnlyABatchPositionIsInserted) {
  TaxiStoreRoot root(1);
  CRedisDevStatusCmd cmd;
  // A device number that cannot key an area.
  const std::string device(60, '7');
  Block block;
  Replay(cmd, device, block.Bytes());
  block.batch = 1;
  Replay(cmd, device, block.Bytes());
  const std::vector<std::string> found = root.Find("vehicle", "drivingroute");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find(R"("bBatch" : true)"), std::string::npos);
  EXPECT_TRUE(root.Find("vehicle", "drivinglastroute").empty());
}

TEST(TaxiAlarms, ElementsFollowTheAlarmBitsUnderTheArraysIndexKeys) {
  tagJT808ExtraInfo extra = {};
  extra.areaLocationType = 2;
  extra.areaId = 0xFFFFFFFF;
  extra.roadId = 5;
  bson_t alarms;
  bson_init(&alarms);
  CRedisDevStatusCmd::AppendTaxiExtraInfo(&alarms, 0x80300001, &extra);
  std::vector<std::string> keys;
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init(&iter, &alarms));
  while (bson_iter_next(&iter)) keys.push_back(bson_iter_key(&iter));
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3"}));
  bson_t* wrapped = BCON_NEW("a", BCON_ARRAY(&alarms));
  EXPECT_EQ(Json(wrapped), Canonical(R"({"a": [{"type": "0"},
                                {"type": "20", "data": {"fenceType": 2, "fenceID": -1, "isEntering": 0}},
                                {"type": "21", "data": {"roadID": 5, "duration": 0, "isOverTime": 0}},
                                {"type": "31"}]})"));
  bson_destroy(wrapped);
  bson_destroy(&alarms);
}

TEST(DevParam, TheWalkWritesTheMaximumContinuousDrivingTime) {
  TaxiStoreRoot root(0);
  CRedisDevStatusCmd dataServer;  // the data server's tables
  struct Case {
    const char* device;
    std::string payload;
    int64_t written;  // -1: nothing
  };
  const Case cases[] = {
      {"p-14400", FromHex("00000057 04 00003840"), 14400},
      // A 200-byte item is skipped whole, even where its bytes look like an item.
      {"p-skip",
       FromHex("00000001 C8") + FromHex("00000057 04 0000FFFF") + std::string(191, '\0') +
           FromHex("00000057 04 00000E10"),
       3600},
      // A length past the end: the walk goes on right after the 5-byte head.
      {"p-past", FromHex("00000099 FF 00000057 04 00001C20"), 7200},
      // A value shorter than 4 bytes at the end is not read past the payload.
      {"p-short", FromHex("00000057 02 0E10"), -1},
      {"p-other", FromHex("00000058 04 00003840 0000"), -1},
      {"p-4", FromHex("00000057"), -1},
  };
  for (const Case& c : cases) {
    gwtest::Packet packet;
    packet.kind = 0x01000000;
    packet.msgId = GW_CMD_DEV_PARAM;
    packet.devIDNO = c.device;
    packet.payload = c.payload;
    const std::string bytes = packet.Bytes();
    EXPECT_EQ(dataServer.ProcRedisData(Data(bytes), bytes.size()), 1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::vector<std::string> found = root.Find(
        "devicesetting", "parammeterset", std::string(R"({"devIdno": ")") + c.device + "\"}");
    if (c.written < 0) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    EXPECT_EQ(found, std::vector<std::string>{Canonical(
                         std::string(R"({"devIdno": ")") + c.device +
                         R"(", "808Param": {"maxContinousDrivingTime": {"$numberLong": ")" +
                         std::to_string(c.written) + R"("}}})")});
  }
}

}  // namespace
