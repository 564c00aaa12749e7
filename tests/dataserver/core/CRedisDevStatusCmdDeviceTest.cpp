// The platform's own positions and alarms against the MongoDB test server:
// the "drivingroute" document and the last position of a position record,
// read back field by field with their BSON types; the day's alarm document
// as alarms start and end; the alarm's position document; and the inputs
// that are dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dataserver/core/PositionPayloads.h"
#include "tests/dataserver/core/PositionsRoot.h"

namespace {

using namespace postest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The device id handed to every handler call in this file; it has to equal the "devIDNO" in
// RouteDocument and the "devIdno" in the alarm head, or no expected document matches.
constexpr char kDevice[] = "zorv-0001";

// The fields that the position and last-position documents of the default
// DevRecord share: 116.397128 from the second longitude, 125.0 km/h and 25.0
// from the speed and fuel word, angle 270, network 3 and odometer 123 from
// the direction word, 3000 rpm from the OBD word.
std::string Common(int colour = -2) {
  // The fragment ends in ", " so that callers can append their own fields. The default colour -2
  // is what the position tests expect; the alarm cases pass 3.
  return std::string(R"("plateIdNo": ")") + kPlateUtf8 + R"(", "plateColor": )" +
         std::to_string(colour) + R"(, "loc": {"lng": 116.397128, "lat": 39.904989},
         "altitude": 44, "speed": 125.0, "angle": 270, "mileage": 123.456, "fuel": 25.0,
         "datetime": "2019-10-10 08:30:05", "odometerReadings": 123, "obdRpm": 3000, )";
}

// The route document of the default DevRecord; the alarm form adds
// ", "platAlarms": [...]" inside "zorvStatus".
std::string RouteDocument(int colour = -2, const std::string& plateAlarms = "") {
  // plateAlarms is pasted just before the closing brace of "zorvStatus", so a non-empty value must
  // begin with ", ". The status and sensor words are typed 64-bit here, unlike in the
  // last-position document.
  return Canonical(R"({"devIDNO": "zorv-0001", )" + Common(colour) + R"("parkingTime": 600,
      "networkType": 3,
      "zorvStatus": {"status0": {"$numberLong": "32769"}, "status1": {"$numberLong": "2147483650"},
                     "status2": {"$numberLong": "3"}, "status3": {"$numberLong": "4"})" +
                   plateAlarms + R"(},
      "zorvTempSensors": {"sensor0": {"$numberLong": "-5"}, "sensor1": {"$numberLong": "0"},
                          "sensor2": {"$numberLong": "21"}, "sensor3": {"$numberLong": "-32768"}},
      "bBatch": true, "createtime": "2024-03-05 10:20:30"})");
}

// Each test gets its own PositionsRoot, so documents, day files and console lines never carry over
// between tests.
class DevicePositions : public ::testing::Test {
 protected:
  // With trace 1 positions go to MongoDB documents; DevicePositionsToDayFiles passes 0 and gets
  // day-file rows instead.
  explicit DevicePositions(int trace = 1) : root_(trace) {}

  // Serialises the record with DevGpsPayload and hands it to ProcDevGpsData with no header.
  void Position(const DevRecord& record) {
    const std::string payload = DevGpsPayload(record);
    root_.Cmd().ProcDevGpsData(kDevice, nullptr, 0, Data(payload), Size(payload));
  }
  // Sends the alarm's own byte form with no header; its size field decides whether it carries a
  // position.
  void Alarm(const DevAlarm& alarm) {
    const std::string payload = alarm.Bytes();
    root_.Cmd().ProcDevAlarm(kDevice, nullptr, 0, Data(payload), Size(payload));
  }

  PositionsRoot root_;
};

TEST_F(DevicePositions, RecordBecomesItsRouteDocumentAndTheDaysLastPosition) {
  Position(DevRecord());
  // The route document is held in a batch, so nothing is stored until FlushBatches runs.
  EXPECT_THAT(root_.Routes(), IsEmpty()) << "batched: waits for its batch";
  root_.FlushBatches();
  EXPECT_THAT(root_.Routes(), ElementsAre(RouteDocument()));
  // In the last position the status words are plain 32-bit integers: 2147483650 − 4294967296 gives
  // -2147483646. The region collapses to the single point, so min equals max on both axes.
  EXPECT_THAT(
      root_.LastRoutes(),
      ElementsAre(Canonical(
          R"({"devIDNO": "zorv-0001", "date": "2019-10-10", "event": "status", )" + Common() +
          R"("extStatus": 200, "parkingTime": 600,
      "region": {"minlng": 116.397128, "maxlng": 116.397128, "minlat": 39.904989,
                 "maxlat": 39.904989},
      "zorvStatus": {"status0": 32769, "status1": -2147483646, "status2": 3, "status3": 4}})")));
}

TEST_F(DevicePositions, PositionThatIsNotValidKeepsItsLocOnlyInTheRouteDocument) {
  // The first record gives the last position the default point, which the cases then try to move.
  DevRecord first;
  Position(first);
  struct Case {
    const char* name;
    uint32_t status0;
    int32_t lng, lat;
    const char* lastLoc;
  } cases[] = {
      {"valid bit clear", 0x8000, 116500000, 39800000, R"({"lng": 116.5, "lat": 39.8})"},
      {"valid at (0, 0)", 0x8001, 0, 0, R"({"lng": 116.5, "lat": 39.8})"},
  };
  // The first case shows a position with status0 bit 0 clear still becoming the last loc. The
  // second shows that (0, 0) with the bit set leaves it at (116.5, 39.8).
  for (const Case& c : cases) {
    DevRecord record;
    record.status[0] = c.status0;
    // Both longitude and latitude pairs are set, so the case value is the one stored whichever
    // word the handler reads.
    record.lng = record.lng2 = c.lng;
    record.lat = record.lat2 = c.lat;
    Position(record);
    // Every record is on the same day, so there is still exactly one last-position document.
    const std::vector<std::string> last = root_.LastRoutes();
    ASSERT_EQ(1u, last.size()) << c.name;
    EXPECT_NE(last[0].find(R"("loc" : )" + Canonical(c.lastLoc)), std::string::npos)
        << c.name << ": " << last[0];
  }
  // Route documents come out in arrival order: the first record, then one per case. Each keeps its
  // own loc, even the one the last position refused.
  root_.FlushBatches();
  const std::vector<std::string> routes = root_.Routes();
  ASSERT_EQ(3u, routes.size());
  EXPECT_NE(routes[1].find(Canonical(R"({"lng": 116.5, "lat": 39.8})")), std::string::npos);
  EXPECT_NE(routes[2].find(Canonical(R"({"lng": 0.0, "lat": 0.0})")), std::string::npos);
}

TEST_F(DevicePositions, PayloadShorterThan142BytesIsDroppedWithOneLine) {
  // One byte short of the 142-byte minimum.
  const std::string payload = DevGpsPayload(DevRecord()).substr(0, 141);
  root_.Cmd().ProcDevGpsData(kDevice, nullptr, 0, Data(payload), Size(payload));
  // A zero-length call is dropped as well, but it must not log the 141-byte line, or the count
  // below would be 2.
  root_.Cmd().ProcDevGpsData(kDevice, nullptr, 0, Data(payload), 0);
  root_.FlushBatches();
  EXPECT_THAT(root_.Routes(), IsEmpty());
  EXPECT_THAT(root_.LastRoutes(), IsEmpty());
  EXPECT_EQ(1u, root_.Console().CountWith("position payload of 141 bytes is shorter than 142"));
}

class DevicePositionsToDayFiles : public DevicePositions {
 protected:
  // Trace 0 sends positions to the day files.
  DevicePositionsToDayFiles() : DevicePositions(0) {}
};

TEST_F(DevicePositionsToDayFiles, RecordGivesARowAndStillItsLastPosition) {
  Position(DevRecord());
  // The row is written at once, with no flush.
  const std::vector<daytest::Row> rows = root_.DayRows("2019-10-10.dat");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(kDevice, rows[0].devIDNO);
  // Day rows keep coordinates as integer millionths: 116.397128 becomes 116397128.
  EXPECT_EQ(116397128, rows[0].lng);
  root_.FlushBatches();
  EXPECT_THAT(root_.Routes(), IsEmpty());
  // The last position is still stored on the day-file path.
  EXPECT_EQ(1u, root_.LastRoutes().size());

  // A short payload reaches neither.
  const std::string payload = DevGpsPayload(DevRecord()).substr(0, 100);
  root_.Cmd().ProcDevGpsData(kDevice, nullptr, 0, Data(payload), Size(payload));
  // The 100-byte payload adds no row, so the count stays at 1.
  EXPECT_EQ(1u, root_.DayRows("2019-10-10.dat").size());
}

// --- alarms ------------------------------------------------------------------

const char kAlarm12[] = R"({"alarmType": 12, "alarmInfo": 3, "param0": {"$numberLong": "-1"},
    "param1": {"$numberLong": "7"}, "param2": {"$numberLong": "2147483647"},
    "param3": {"$numberLong": "-2147483648"}, "desc": "overspeed"})";
// Differs from kAlarm12 only in alarmType and alarmInfo.
const char kAlarm10[] = R"({"alarmType": 10, "alarmInfo": 1, "param0": {"$numberLong": "-1"},
    "param1": {"$numberLong": "7"}, "param2": {"$numberLong": "2147483647"},
    "param3": {"$numberLong": "-2147483648"}, "desc": "overspeed"})";

TEST_F(DevicePositions, AlarmsStartAndEndInTheDaysAlarmDocument) {
  // Only type and info change; every other field keeps the DevAlarm default, so param1 is 7 in
  // every alarm.
  auto alarm = [](int16_t type, int16_t info) {
    DevAlarm a;
    a.type = type;
    a.info = info;
    return a;
  };
  // This collection uses "devIdno", not the "devIDNO" of the route documents.
  const std::string head = R"({"devIdno": "zorv-0001", "date": "2019-10-10", "alarms": {)";
  std::string alarm10Info3 = kAlarm10;
  // 14 is the length of "alarmInfo": 1 with its quotes, so only that field changes.
  alarm10Info3.replace(alarm10Info3.find(R"("alarmInfo": 1)"), 14, R"("alarmInfo": 3)");
  // Each step: an alarm, then the day's alarm document.
  struct Step {
    DevAlarm alarm;
    std::string alarms;
  } steps[] = {
      {alarm(12, 3), std::string(R"("12_3": )") + kAlarm12},
      {alarm(10, 1), std::string(R"("12_3": )") + kAlarm12 + R"(, "10_1_7": )" + kAlarm10},
      {alarm(17, 3), std::string(R"("12_3": )") + kAlarm12 + R"(, "10_1_7": )" + kAlarm10},
      {alarm(35, 3), std::string(R"("12_3": )") + kAlarm12 + R"(, "10_1_7": )" + kAlarm10},
      {alarm(67, 3), std::string(R"("12_3": )") + kAlarm12 + R"(, "10_1_7": )" + kAlarm10},
      {alarm(95, 3), std::string(R"("12_3": )") + kAlarm12 + R"(, "10_1_7": )" + kAlarm10},
      {alarm(62, 3), std::string(R"("10_1_7": )") + kAlarm10},
      {alarm(60, 2), ""},  // info 2 of the end names info 1 of the start
      {alarm(10, 3), R"("10_3_7": )" + alarm10Info3},
      {alarm(60, 8), ""},  // info 8 of the end names info 3 of the start
  };
  // Type 12 is keyed "12_<info>", while type 10 adds param1, as in "10_1_7". Types 17, 35, 67 and
  // 95 change nothing. 62 removes "12_3", and 60 removes the type-10 entry whose info the comment
  // names.
  for (const Step& step : steps) {
    Alarm(step.alarm);
    EXPECT_THAT(root_.Alarms(), ElementsAre(Canonical(head + step.alarms + "}}")))
        << "after alarm type " << step.alarm.type;
  }
  // Ten steps, less the four types that write nothing, leave six "devalarm" updates, each flagged
  // true.
  EXPECT_THAT(root_.Recorder().Updates(),
              ElementsAre(testing::Pair("devalarm", true), testing::Pair("devalarm", true),
                          testing::Pair("devalarm", true), testing::Pair("devalarm", true),
                          testing::Pair("devalarm", true), testing::Pair("devalarm", true)))
      << "types 17, 35, 67 and 95 write nothing; alarms update many";
  root_.FlushBatches();
  EXPECT_THAT(root_.Routes(), IsEmpty()) << "748-byte alarms carry no position";
}

TEST_F(DevicePositions, DescriptionReachesTheDocumentAsUtf8) {
  struct Case {
    std::string desc;
    std::string stored;
  } cases[] = {
      {"\xB3\xAC\xCB\xD9", "\xE8\xB6\x85\xE9\x80\x9F"},          // "超速" in GBK
      {"\xE8\xB6\x85\xE9\x80\x9F", "\xE8\xB6\x85\xE9\x80\x9F"},  // already UTF-8
      {std::string(584, 'x'), std::string(584, 'x')},            // fills its field: no NUL
  };
  // The cases reuse the default alarm type and day, so the day keeps a single alarm document, and
  // each case's desc has to appear in it.
  for (const Case& c : cases) {
    DevAlarm alarm;
    alarm.desc = c.desc;
    Alarm(alarm);
    const std::vector<std::string> stored = root_.Alarms();
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(stored[0].find(R"("desc" : ")" + c.stored + R"(")"), std::string::npos) << stored[0];
  }
}

TEST_F(DevicePositions, AlarmWithAPositionAddsTheAlarmFormOfTheRouteDocument) {
  struct Case {
    const char* name;
    int16_t type;
    size_t size;
    uint8_t positionFlag;
    const char* platAlarms;  // null: no route document
  } cases[] = {
      {"start, 791 bytes", 12, 791, 1, kAlarm12},
      {"end, 791 bytes", 62, 791, 1, "{}"},
      {"790 bytes", 12, 790, 1, nullptr},
      {"flag 0", 12, 791, 0, nullptr},
  };
  for (const Case& c : cases) {
    DevAlarm alarm;
    alarm.type = c.type;
    alarm.size = c.size;
    alarm.positionFlag = c.positionFlag;
    Alarm(alarm);
    root_.FlushBatches();
    std::vector<std::string> routes = root_.Routes();
    // A null value expects no route document at all after the flush.
    if (c.platAlarms == nullptr) {
      EXPECT_THAT(routes, IsEmpty()) << c.name;
      continue;
    }
    // The plate colour of the alarm's vehicle block is 3.
    EXPECT_THAT(routes, ElementsAre(RouteDocument(
                            3, std::string(R"(, "platAlarms": [)") + c.platAlarms + "]")))
        << c.name;
    // Only the route document is written; the last-position collection stays empty.
    EXPECT_THAT(root_.LastRoutes(), IsEmpty()) << "alarms touch no last position";
    // The databases are dropped so that the next case starts with no route documents; otherwise
    // ElementsAre would also see the previous one.
    kelvanetest::DropDatabases(root_.Manager());
  }
}

}  // namespace
