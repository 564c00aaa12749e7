// The custom GET commands through the real request transport with curl as
// the client: stored day files, records rebuilt from "vehicle"."drivingroute"
// documents (inserted here as the position writers store them), the reply
// texts of malformed requests, and the refusal of day paths that would leave
// the GPSData directory. The rebuilt records are read by offset here.
#include "dataserver/httpcmds/CCustomHttpGetCmds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/httpcmds/HttpTransportFixture.h"
#include "tests/dataserver/storage/BsonJson.h"

namespace {

using namespace httptest;
using kelvanetest::Doc;

uint32_t U32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + i));
  return value;
}
int32_t S32(const std::string& bytes, size_t offset) { return static_cast<int32_t>(U32(bytes, offset)); }
int16_t S16(const std::string& bytes, size_t offset) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes.at(offset)) |
                              (static_cast<uint8_t>(bytes.at(offset + 1)) << 8));
}

// yyyy-mm-dd hh:mi:ss as the packed GNSS time of a record.
uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(year - 2000) | (month << 6) | (day << 10) | (hour << 15) |
         (minute << 20) | (static_cast<uint32_t>(second) << 26);
}

// An own-protocol position document with the writer's keys, order and types.
struct RouteDoc {
  std::string dev = "DEV1";
  std::string datetime = "2024-05-01 08:00:00";
  std::string lng = "116.397128";
  std::string lat = "39.916527";
  std::string speed = "125.0";
  std::string mileage = "1.001";
  std::string fuel = "25.0";
  bool withSpeed = true;

  std::string Json() const {
    std::string json = R"({"devIDNO": ")" + dev + R"(", "plateIdNo": "京A12345",)"
                       R"( "plateColor": {"$numberInt": "2"},)"
                       R"( "loc": {"lng": {"$numberDouble": ")" + lng +
                       R"("}, "lat": {"$numberDouble": ")" + lat + R"("}},)"
                       R"( "altitude": {"$numberInt": "48"},)";
    if (withSpeed) json += R"( "speed": {"$numberDouble": ")" + speed + R"("},)";
    json += R"( "angle": {"$numberInt": "270"},)"
            R"( "mileage": {"$numberDouble": ")" + mileage + R"("},)"
            R"( "fuel": {"$numberDouble": ")" + fuel + R"("},)"
            R"( "datetime": ")" + datetime + R"(",)"
            R"( "odometerReadings": {"$numberInt": "123"},)"
            R"( "obdRpm": {"$numberInt": "2100"},)"
            R"( "parkingTime": {"$numberInt": "-5"},)"
            R"( "networkType": {"$numberInt": "3"},)"
            R"( "zorvStatus": {"status0": {"$numberLong": "4294934529"},)"
            R"( "status1": {"$numberLong": "2"}, "status2": {"$numberLong": "3"},)"
            R"( "status3": {"$numberLong": "4"}},)"
            R"( "zorvTempSensors": {"sensor0": {"$numberLong": "-12"},)"
            R"( "sensor1": {"$numberLong": "250"}, "sensor2": {"$numberLong": "0"},)"
            R"( "sensor3": {"$numberLong": "-1"}},)"
            R"( "bBatch": false, "createtime": "2024-05-01 08:00:03"})";
    return json;
  }
};

class CCustomHttpGetCmdsTest : public HttpTransportFixture {
 protected:
  void Insert(const std::string& json) {
    bson_t* document = Doc(json);
    kelvanetest::WithCollection(Mongo(), "vehicle", "drivingroute", [&](mongoc_collection_t* coll) {
      EXPECT_TRUE(Mongo().InsertCollection(coll, document));
    });
    bson_destroy(document);
  }
  void WriteDayFile(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = GpsDataDir() + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(CCustomHttpGetCmdsTest, StoredDayFileIsServedWhole) {
  std::string bytes;
  for (int i = 0; i < 144; ++i) bytes += static_cast<char>(i * 7);
  WriteDayFile("2024-05-01/DEV1-track.dat", bytes);
  Insert(RouteDoc().Json());  // the stored file comes first

  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.dat"));
  ASSERT_EQ(reply.exitCode, 0);
  ASSERT_FALSE(reply.headerLines.empty());
  EXPECT_EQ(reply.headerLines[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.Header("Content-Type"), "application/misc");
  EXPECT_EQ(reply.Header("Content-Length"), "144");
  EXPECT_EQ(reply.body, bytes);
}

TEST_F(CCustomHttpGetCmdsTest, StoredFileOfPartialRecordsIsABadRequest) {
  WriteDayFile("2024-05-01/DEV1-track.dat", std::string(100, 'x'));
  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.dat"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "request file format error");
}

// The size that decides the reply is the stored file's, whatever it is: an
// empty file and whole records are served, a byte more is a bad request.
TEST_F(CCustomHttpGetCmdsTest, StoredFileSizeDecidesTheReply) {
  struct Case {
    size_t size;
    int status;
  };
  for (const Case& c : {Case{0, 200}, Case{7200000, 200}, Case{7200001, 400}, Case{71, 400}}) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    WriteDayFile("2024-05-01/DEV1-size.dat", bytes);
    const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-size.dat"));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.size));
      EXPECT_TRUE(reply.body == bytes);
    } else {
      EXPECT_EQ(reply.body, "request file format error");
    }
  }
}

TEST_F(CCustomHttpGetCmdsTest, JsonRequestIsAnsweredWithRecordsRebuiltFromDocuments) {
  Insert(RouteDoc().Json());
  RouteDoc otherDevice;
  otherDevice.dev = "DEV2";
  Insert(otherDevice.Json());
  RouteDoc otherDay;
  otherDay.datetime = "2024-05-02 00:00:00";
  Insert(otherDay.Json());

  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.json"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headerLines[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.Header("Content-Disposition"), "Attachment;Filename=DEV1-track.json");
  EXPECT_EQ(reply.Header("Content-Type"), "application/misc");
  EXPECT_EQ(reply.Header("Content-Length"), "72");
  const std::string& r = reply.body;  // binary records, not JSON
  ASSERT_EQ(r.size(), 72u);
  EXPECT_EQ(U32(r, 0), Packed(2024, 5, 1, 8, 0, 0));
  EXPECT_EQ(U32(r, 4) & 0x3FFF, 1250u);       // speed 125.0 km/h
  EXPECT_EQ(U32(r, 4) >> 14, 250u);           // fuel 25.0, times 10
  EXPECT_EQ(U32(r, 8), 1001u);                // mileage 1.001
  EXPECT_EQ(U32(r, 12), 270u | (3u << 12) | (123u << 16));  // angle, network, odometer
  EXPECT_EQ(U32(r, 16), 4294934529u);
  EXPECT_EQ(U32(r, 20), 2u);
  EXPECT_EQ(U32(r, 24), 3u);
  EXPECT_EQ(U32(r, 28), 4u);
  EXPECT_EQ(S16(r, 32), -12);
  EXPECT_EQ(S16(r, 34), 250);
  EXPECT_EQ(S16(r, 36), 0);
  EXPECT_EQ(S16(r, 38), -1);
  EXPECT_EQ(S32(r, 40), 116397128);
  EXPECT_EQ(S32(r, 44), 39916527);
  EXPECT_EQ(S32(r, 48), 0);  // the altitude is not rebuilt
  EXPECT_EQ(S32(r, 52), -5);
  EXPECT_EQ(S32(r, 56), 0);
  EXPECT_EQ(S32(r, 60), 0);
  EXPECT_EQ(U32(r, 64), 2100u);
  EXPECT_EQ(U32(r, 68), 0u);
}

TEST_F(CCustomHttpGetCmdsTest, OneRecordPerSecondInTimeOrder) {
  RouteDoc later;
  later.datetime = "2024-05-01 08:00:05";
  later.speed = "3.0";
  Insert(later.Json());
  RouteDoc first;
  first.speed = "1.0";
  Insert(first.Json());
  RouteDoc sameSecond;
  sameSecond.speed = "2.0";
  Insert(sameSecond.Json());

  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.dat"));
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 144u);
  EXPECT_EQ(U32(reply.body, 0), Packed(2024, 5, 1, 8, 0, 0));
  EXPECT_EQ(U32(reply.body, 4) & 0x3FFF, 10u);  // the first document of the second
  EXPECT_EQ(U32(reply.body, 72), Packed(2024, 5, 1, 8, 0, 5));
  EXPECT_EQ(U32(reply.body, 76) & 0x3FFF, 30u);
}

TEST_F(CCustomHttpGetCmdsTest, DocumentWithoutSpeedGivesThePositionOnly) {
  RouteDoc noSpeed;
  noSpeed.withSpeed = false;
  Insert(noSpeed.Json());

  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.dat"));
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 72u);
  std::string expected(72, '\0');
  std::memcpy(&expected[40], "\x48\x14\xF0\x06", 4);  // 116397128
  std::memcpy(&expected[44], "\xEF\x13\x61\x02", 4);  // 39916527
  EXPECT_EQ(reply.body, expected);
}

TEST_F(CCustomHttpGetCmdsTest, NothingStoredIsNotFoundWithTheRequestText) {
  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV9-track.dat"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "File not Found : /gps/2024-05-01/DEV9-track.dat");
}

TEST_F(CCustomHttpGetCmdsTest, MalformedPathsAreBadRequests) {
  WriteDayFile("2024-05-01/DEV1-track.dat", std::string(72, 'x'));
  for (const char* path : {"/gps/2024-5-01/DEV1-track.dat",  // 9-character date
                           "/2024-05-01/DEV1-track.dat"}) {  // nothing before the date
    const CurlReply reply = Curl(Url(path));
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(reply.body, "Url format eroor") << path;
  }
}

TEST_F(CCustomHttpGetCmdsTest, RequestsLeftUnansweredByTheCommandsAreForbidden) {
  WriteDayFile("2024-05-01/DEV1-track.txt", std::string(72, 'x'));
  const CurlReply reply = Curl(Url("/gps/2024-05-01/DEV1-track.txt"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "");
}

// A day path that climbs out of the GPSData directory is refused before the
// file system is looked at, whether the date or the file part climbs and
// whether a file of that name exists.
TEST_F(CCustomHttpGetCmdsTest, DayPathsLeavingTheGpsDataDirectoryAreRefused) {
  // <drive>\abcd\DEV1-x.dat, beside the store root, where the climbing
  // paths below lead.
  const std::filesystem::path outside = GpsDataDir() + "../../abcd";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "DEV1-x.dat", std::ios::binary) << std::string(144, 's');
  Insert(RouteDoc().Json());

  for (const char* path : {"/gps/..%5C..%5Cabcd/DEV1-x.dat",  // a 10-character date that climbs
                           "/gps/2024-05-01/..%5C..%5C..%5Cabcd%5CDEV1-x.dat",
                           "/gps/2024-05-01/..%5C..%5C..%5Cnone%5CDEV1-x.dat"}) {
    const CurlReply reply = Curl(Url(path));
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  // Escaped control characters never reach the commands.
  EXPECT_EQ(Curl(Url("/gps/2024-05-01/DEV1-x.dat%00.json")).status, 400);
}

TEST(IsDayPathContained, RefusesControlCharactersAndParentSteps) {
  const struct {
    const wchar_t* date;
    const wchar_t* file;
    bool contained;
  } cases[] = {
      {L"2024-05-01", L"DEV1-a.dat", true},
      {L"2024-05-01", L"sub\\DEV1-a.dat", true},
      {L"2024-05-01", L".\\DEV1-a.dat", true},
      {L"2024-05-01", L"..\\DEV1-a.dat", false},  // inside by the text, but no ".." at all
      {L"2024-05-01", L"a\\..\\DEV1-a.dat", false},
      {L"2024-05-01", L"a/../DEV1-a.dat", false},
      {L"..\\..\\abc", L"DEV1-a.dat", false},
      {L"2024-05-01", L"..\\..\\DEV1-a.dat", false},
      {L"..........", L"..\\..\\x.dat", false},
      {L"2024-05-01", L"DEV1\x01-a.dat", false},
      {L"2024-05\n01", L"DEV1-a.dat", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CCustomHttpGetCmds::IsDayPathContained(c.date, c.file), c.contained)
        << c.date << " " << c.file;
  EXPECT_FALSE(CCustomHttpGetCmds::IsDayPathContained(L"2024-05-01",
                                                      std::wstring(L"DEV1\0-a.dat", 11)));
}

// The forward pass over the stored keys: documents of the other writers'
// forms and documents with missing keys or other types.
TEST(DecodeRouteDocument, ReadsTheKeysInOneForwardPass) {
  auto decode = [](const std::string& json) {
    bson_t* document = Doc(json);
    tagDevGpsRecord record;
    record.obd = 0xFFFFFFFF;  // the record starts all zero
    CCustomHttpGetCmds::DecodeRouteDocument(document, &record);
    bson_destroy(document);
    std::string bytes(72, '\0');
    record.Write(reinterpret_cast<uint8_t*>(&bytes[0]));
    return bytes;
  };
  const std::string head = R"({"_id": 1, "devIDNO": "DEV1", "plateIdNo": "A1", )";
  const std::string tail =
      R"("altitude": 1, "speed": 12.3, "angle": 90, "mileage": 66.494469, "fuel": 1.5,)"
      R"( "datetime": "2024-05-01 23:59:59", "odometerReadings": 7, "engineTemperature": 80})";

  // A JT/T 808 document: no "plateColor" is fine, the pass ends at "obdRpm".
  std::string r = decode(head + R"("loc": {"lng": -66.494469, "lat": 0.000001}, )" + tail);
  EXPECT_EQ(S32(r, 40), -66494469);  // rounded, not truncated to -66494468
  EXPECT_EQ(S32(r, 44), 1);
  EXPECT_EQ(U32(r, 4), 123u | (15u << 14));
  EXPECT_EQ(U32(r, 8), 66494u);  // 66494.469 metres: the unit of the record is 1/1000
  EXPECT_EQ(U32(r, 0), Packed(2024, 5, 1, 23, 59, 59));
  EXPECT_EQ(U32(r, 12), 90u | (7u << 16));
  EXPECT_EQ(U32(r, 64), 0u);

  // A missing "loc" ends the pass at once; a "loc" without "lng" keeps the
  // position 0 but the pass goes on.
  r = decode(head + R"("plateColor": 1, )" + tail);
  EXPECT_EQ(r, std::string(72, '\0'));
  r = decode(head + R"("loc": {"lat": 30.5}, )" + tail);
  EXPECT_EQ(S32(r, 40), 0);
  EXPECT_EQ(S32(r, 44), 0);
  EXPECT_EQ(U32(r, 0), Packed(2024, 5, 1, 23, 59, 59));

  // Numbers are read by their stored type; other types read as 0.
  r = decode(head + R"("loc": {"lng": 10, "lat": "x"}, "altitude": 1, "speed": 7,)"
                    R"( "angle": 45.9, "mileage": {"$numberLong": "2"}, "fuel": "full",)"
                    R"( "datetime": 5})");
  EXPECT_EQ(S32(r, 40), 10000000);
  EXPECT_EQ(S32(r, 44), 0);
  EXPECT_EQ(U32(r, 4), 70u);
  EXPECT_EQ(U32(r, 12), 45u);
  EXPECT_EQ(U32(r, 8), 2000u);
  EXPECT_EQ(U32(r, 0), 0u);

  // Keys out of the writers' order are not found by the forward pass.
  r = decode(R"({"_id": 1, "plateIdNo": "A1", "devIDNO": "DEV1", "loc": {"lng": 1, "lat": 1}})");
  EXPECT_EQ(r, std::string(72, '\0'));
}

}  // namespace
