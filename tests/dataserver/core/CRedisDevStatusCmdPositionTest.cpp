// JT/T 808 positions against the MongoDB test server and the day files: a
// batch-upload item and a gateway record of a single report become a
// "drivingroute" document and the device's last position, read back field
// by field with their BSON types; positions without a fix, the backlog
// rules, the short inputs that are dropped, and the `Trace` 0 path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dataserver/core/tagGwPacketHeader.h"
#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/core/PositionsRoot.h"
#include "tests/support/ShiftedClock.h"

namespace {

using namespace postest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr char kDevice[] = "13800138000";

// Extra items: mileage 1234.5 km, fuel 50.0 L, recorder speed 601,
// overspeed in area type 1 id 7, signal 31, 12 satellites, engine 85 and
// 3000 rpm.
const std::string kExtra = FromHex(
    "01 04 00003039  02 02 01F4  03 02 0259  11 05 01 00000007  30 01 1F  31 01 0C"
    "EC 02 0055  EF 02 0BB8");

// The "status" arrays of kExtra with alarm bit 1, for a device with a
// marked area of type 27 (marker type 5).
const char kArrays[] =
    R"("alarms": [{"type": "1", "data": {"fenceType": 1, "fenceID": 7}}],
       "platAlarms": [{"type": {"$numberLong": "27"}, "markerType": 5}],
       "extraInfos": [{"infoType": 48, "mobileSignalStrength": 31},
                      {"infoType": 49, "satelliteNumber": 12}])";

class JT808Positions : public ::testing::Test {
 protected:
  explicit JT808Positions(int trace = 1) : root_(trace) {}

  // A registration (plate and colour) and a marked area for the device.
  void KnowDevice() {
    const std::string registration = Registration(200, 2, kPlateGbk);
    cmd().ProcDevOnline(kDevice, nullptr, 0, Data(registration), Size(registration));
    const std::string fence = FenceInfo(27, 0x0001, 5);
    cmd().ProcFenceInfo(kDevice, nullptr, 0, Data(fence), Size(fence));
  }
  void Item(const Location& location) {
    const std::string bytes = location.Bytes();
    cmd().ProcBatchGpsData(kDevice, Data(bytes), Size(bytes));
  }
  void Record(const GatewayRecord& record, const tagGwPacketHeader* header = nullptr) {
    const std::string bytes = record.Bytes();
    cmd().ProcGpsData(kDevice, header, 0, Data(bytes), Size(bytes));
  }
  std::vector<std::string> LastRoutesOf(const std::string& date) {
    return root_.Find("drivinglastroute", R"({"date": ")" + date + R"("})");
  }
  CRedisDevStatusCmd& cmd() { return root_.Cmd(); }

  PositionsRoot root_;
};

TEST_F(JT808Positions, BatchItemBecomesItsRouteDocumentAndTheDaysLastPosition) {
  KnowDevice();
  Location location;
  location.alarm = 0x2;
  location.status = 0x1013;  // ACC, fix, in service, door locked
  location.extra = kExtra;
  Item(location);

  EXPECT_THAT(root_.Routes(), ElementsAre(Canonical(std::string(R"({
      "devIDNO": "13800138000", "plateIdNo": ")") + kPlateUtf8 +
                                                    R"(", "plateColor": 2,
      "loc": {"lng": 116.4, "lat": 39.9}, "altitude": 50, "speed": 125.0, "angle": 270,
      "mileage": 1234.5, "fuel": 50.0, "datetime": "2019-10-10 08:30:05",
      "odometerReadings": 601, "engineTemperature": 85, "engineVelocity": 3000,
      "statusDWord": {"$numberLong": "4115"}, "alarmsDWord": {"$numberLong": "2"},
      "status": {"accOn": true, "gnssValid": true, "inService": true, "latLngEncrypted": false,
                 "fuelNormal": false, "electricNormal": false, "doorLocked": true, )" +
                                                    kArrays + R"(},
      "bBatch": true, "createtime": "2024-03-05 10:20:30"})")));

  EXPECT_THAT(LastRoutesOf("2019-10-10"), ElementsAre(Canonical(std::string(R"({
      "devIDNO": "13800138000", "date": "2019-10-10", "event": "status",
      "plateIdNo": ")") + kPlateUtf8 + R"(", "plateColor": 2,
      "loc": {"lng": 116.4, "lat": 39.9}, "altitude": 50, "speed": 125.0, "angle": 270,
      "mileage": 1234.5, "fuel": 50.0, "datetime": "2019-10-10 08:30:05",
      "odometerReadings": 601, "extStatus": 1, "parkingTime": 0, "engineTemperature": 85,
      "engineVelocity": 3000, "statusDWord": {"$numberLong": "4115"},
      "alarmsDWord": {"$numberLong": "2"},
      "status": {"accOn": true, "gnssValid": true, "inService": true, "latLngEncrypted": false,
                 "fuelNormal": false, "electricNormal": false, "doorLocked": true,
                 "running": false, "forwardCollisionWarning": false, "offsetRoadWarning": false, )" +
                                                                kArrays + R"(},
      "region": {"minlng": 116.4, "maxlng": 116.4, "minlat": 39.9, "maxlat": 39.9}})")));
  EXPECT_THAT(root_.Recorder().Inserts(), ElementsAre(1u)) << "a single insert, not batched";
}

TEST_F(JT808Positions, GatewayRecordCarriesItsOwnPlateBatchFlagAndMovingFlags) {
  GatewayRecord record;
  record.status = 0x004000C2;  // fix, running, forward collision, lane departure
  record.batch = 1;
  record.marker = 1;
  record.parkingTime = 90;
  record.plateColor = 4;
  record.extra = FromHex("01 04 0000000A  2B 04 01020304");
  Record(record);

  const std::string arrays = R"("alarms": [], "platAlarms": [],
      "extraInfos": [{"infoType": 43, "ad1": 258, "ad2": 772}])";
  const std::string common = std::string(R"("plateIdNo": ")") + kPlateUtf8 + R"(",
      "plateColor": 4, "loc": {"lng": 116.4, "lat": 39.9}, "altitude": 50, "speed": 60.5,
      "angle": 90, "mileage": 1.0, "fuel": 0.0, "datetime": "2019-10-10 08:30:05",
      "odometerReadings": 0, )";
  const std::string flags = R"("accOn": false, "gnssValid": true, "inService": false,
      "latLngEncrypted": false, "fuelNormal": false, "electricNormal": false,
      "doorLocked": false, "running": true, "forwardCollisionWarning": true,
      "offsetRoadWarning": true, )";
  EXPECT_THAT(
      root_.Routes(),
      ElementsAre(Canonical(
          R"({"devIDNO": "13800138000", )" + common +
          R"("engineTemperature": 0, "engineVelocity": 0, "statusDWord": {"$numberLong": "4194498"},
      "alarmsDWord": {"$numberLong": "0"}, "status": {)" +
          flags + arrays + R"(},
      "bBatch": true, "createtime": "2024-03-05 10:20:30"})")));
  EXPECT_THAT(
      LastRoutesOf("2019-10-10"),
      ElementsAre(Canonical(
          R"({"devIDNO": "13800138000", "date": "2019-10-10", "event": "status", )" + common +
          R"("extStatus": 1, "parkingTime": 90, "engineTemperature": 0, "engineVelocity": 0,
      "statusDWord": {"$numberLong": "4194498"}, "alarmsDWord": {"$numberLong": "0"},
      "status": {)" +
          flags + arrays + R"(},
      "region": {"minlng": 116.4, "maxlng": 116.4, "minlat": 39.9, "maxlat": 39.9}})")));
}

TEST_F(JT808Positions, PositionWithoutAFixKeepsItsLocOnlyInTheRouteDocument) {
  // Each step: a record, then the "loc" of its route document and of the
  // day's last position. (0, 0) does not move the area's last point.
  struct Step {
    const char* name;
    uint32_t status;
    double lng, lat;
    const char* routeLoc;
    const char* lastLoc;
  } steps[] = {
      {"fixed", 0x3, 116.4, 39.9, R"({"lng": 116.4, "lat": 39.9})",
       R"({"lng": 116.4, "lat": 39.9})"},
      {"fix at (0, 0)", 0x3, 0.0, 0.0, R"({"lng": 0.0, "lat": 0.0})",
       R"({"lng": 116.4, "lat": 39.9})"},
      {"no fix", 0x1, 116.5, 39.8, R"({"lng": 116.5, "lat": 39.8})",
       R"({"lng": 116.5, "lat": 39.8})"},
      {"no fix at (0, 0)", 0x1, 0.0, 0.0, R"({"lng": 0.0, "lat": 0.0})",
       R"({"lng": 116.5, "lat": 39.8})"},
  };
  size_t count = 0;
  for (const Step& step : steps) {
    GatewayRecord record;
    record.status = step.status;
    record.lng = step.lng;
    record.lat = step.lat;
    Record(record);
    const std::vector<std::string> routes = root_.Routes();
    ASSERT_EQ(++count, routes.size()) << step.name;
    EXPECT_NE(routes.back().find(R"("loc" : )" + Canonical(step.routeLoc)), std::string::npos)
        << step.name << ": " << routes.back();
    const std::vector<std::string> last = LastRoutesOf("2019-10-10");
    ASSERT_EQ(1u, last.size()) << step.name;
    EXPECT_NE(last[0].find(R"("loc" : )" + Canonical(step.lastLoc)), std::string::npos)
        << step.name << ": " << last[0];
  }
  EXPECT_NE(LastRoutesOf("2019-10-10")[0].find(
                Canonical(R"({"minlng": 116.4, "maxlng": 116.5, "minlat": 39.8, "maxlat": 39.9})")),
            std::string::npos);
}

TEST_F(JT808Positions, BacklogOver3500BatchesRouteDocumentsAndUpdatesManyLastPositions) {
  tagGwPacketHeader header;
  struct Case {
    uint32_t backlog;
    bool batched;
    bool many;
  } cases[] = {{3500, false, false}, {3501, true, true}, {0, false, false}};
  for (const Case& c : cases) {
    root_.Recorder().Clear();
    header.backlogCount = c.backlog;
    GatewayRecord record;
    Record(record, &header);
    EXPECT_EQ(c.batched, root_.Recorder().Inserts().empty()) << c.backlog;
    EXPECT_THAT(root_.Recorder().Updates(), ElementsAre(Pair("drivinglastroute", c.many)))
        << c.backlog;
  }
  // The batched document went out before the next unbatched one.
  EXPECT_EQ(3u, root_.Routes().size());
}

TEST_F(JT808Positions, ShortInputsAreDroppedWithoutAWrite) {
  const std::string item = Location().Bytes().substr(0, 27);
  cmd().ProcBatchGpsData(kDevice, Data(item), Size(item));
  const std::string record = GatewayRecord().Bytes().substr(0, 87);
  cmd().ProcGpsData(kDevice, nullptr, 0, Data(record), Size(record));
  root_.FlushBatches();
  EXPECT_THAT(root_.Routes(), IsEmpty());
  EXPECT_THAT(root_.LastRoutes(), IsEmpty());
  EXPECT_EQ(1u, root_.Console().CountWith("location item of 27 bytes is shorter than 28 bytes"));
}

// A device whose clock gives many old days uses up its lookups of stored
// areas. A position of a day that it then cannot look up leaves that day's
// stored last position and region as they are (written, the region of its
// point alone would replace the stored one); its route document is stored.
// Once the device may look up again, the next position of the day goes on
// from the stored region.
TEST_F(JT808Positions, PositionOfADayNotLookedUpLeavesTheStoredRegionAlone) {
  ShiftedClock clock;
  const std::string stored = Canonical(
      R"({"devIDNO": "13800138000", "date": "2019-10-10", "datetime": "2019-10-10 07:00:00",
          "region": {"minlng": 116.3, "maxlng": 116.5, "minlat": 39.8, "maxlat": 39.95}})");
  kelvanetest::WithCollection(root_.Manager(), "vehicle", "drivinglastroute",
                              [&](mongoc_collection_t* coll) {
                                bson_t* document = kelvanetest::Doc(stored);
                                EXPECT_TRUE(root_.Manager().InsertCollection(coll, document));
                                bson_destroy(document);
                              });
  GatewayRecord old;
  old.year = 2018;
  for (uint16_t n = 0; n < CDrivingAreaCache::MAX_FINDS_PER_DEVICE; ++n) {
    old.month = static_cast<uint16_t>(n / 28 + 1);
    old.day = static_cast<uint16_t>(n % 28 + 1);
    Record(old);
  }
  GatewayRecord record;  // 2019-10-10 08:30:05 at (116.4, 39.9)
  Record(record);
  EXPECT_THAT(LastRoutesOf("2019-10-10"), ElementsAre(stored));
  EXPECT_EQ(CDrivingAreaCache::MAX_FINDS_PER_DEVICE + 1u, root_.Routes().size());

  clock.Advance(CDrivingAreaCache::FIND_WINDOW_MS);
  record.lng = 116.6;
  Record(record);
  const std::vector<std::string> last = LastRoutesOf("2019-10-10");
  ASSERT_EQ(1u, last.size());
  bson_t* document = kelvanetest::Doc(last[0]);
  const char* const names[] = {"region.minlng", "region.maxlng", "region.minlat", "region.maxlat"};
  const double bounds[] = {116.3, 116.6, 39.8, 39.95};
  for (int i = 0; i < 4; ++i) {
    bson_iter_t iter, field;
    ASSERT_TRUE(bson_iter_init(&iter, document) &&
                bson_iter_find_descendant(&iter, names[i], &field))
        << names[i];
    EXPECT_EQ(BSON_TYPE_DOUBLE, bson_iter_type(&field)) << names[i];
    EXPECT_DOUBLE_EQ(bounds[i], bson_iter_double(&field)) << names[i];
  }
  bson_iter_t datetime;
  ASSERT_TRUE(bson_iter_init_find(&datetime, document, "datetime"));
  EXPECT_STREQ("2019-10-10 08:30:05", bson_iter_utf8(&datetime, nullptr));
  bson_destroy(document);
}

// With `Trace` 0 positions go to the day files; a gateway record still
// updates its last position, a batch item does not.
class JT808PositionsToDayFiles : public JT808Positions {
 protected:
  JT808PositionsToDayFiles() : JT808Positions(0) {}
};

TEST_F(JT808PositionsToDayFiles, BatchItemGivesARowAndNoDocument) {
  Item(Location());
  const std::vector<daytest::Row> rows = root_.DayRows("2019-10-10.dat");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(kDevice, rows[0].devIDNO);
  EXPECT_EQ("2019-10-10 08:30:05", rows[0].gpstime);
  EXPECT_EQ(39900000, rows[0].lat);
  EXPECT_EQ(116400000, rows[0].lng);
  EXPECT_THAT(root_.Routes(), IsEmpty());
  EXPECT_THAT(root_.LastRoutes(), IsEmpty());
  EXPECT_THAT(root_.Recorder().Inserts(), IsEmpty());
  EXPECT_THAT(root_.Recorder().Updates(), IsEmpty());
}

TEST_F(JT808PositionsToDayFiles, GatewayRecordGivesARowAndItsLastPosition) {
  GatewayRecord record;
  record.status = 0x1;  // no fix: the area's last point is the record's own
  Record(record);
  const std::vector<daytest::Row> rows = root_.DayRows("2019-10-10.dat");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(0, rows[0].gnssvalid);
  EXPECT_THAT(root_.Routes(), IsEmpty());
  const std::vector<std::string> last = LastRoutesOf("2019-10-10");
  ASSERT_EQ(1u, last.size());
  EXPECT_NE(last[0].find(Canonical(R"({"lng": 116.4, "lat": 39.9})")), std::string::npos);
  EXPECT_NE(last[0].find(R"("gnssValid" : false)"), std::string::npos) << last[0];
}

}  // namespace
