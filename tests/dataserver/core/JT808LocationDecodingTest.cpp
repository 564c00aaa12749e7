// JT/T 808 location decoding: the location body and the gateway position
// record by offset, the additional-item walk and each item's fields, the
// alarm, marker and extra-info array elements (compared key by key and type
// by type as canonical extended JSON), and the fence-information handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/tagDrivingArea.h"
#include "tests/dataserver/storage/BsonJson.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/HexBytes.h"

namespace {

using namespace kelvanetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// {"a": [...]} holding what fill appends to the array "a".
template <typename Fill>
std::string ArrayJson(Fill fill) {
  bson_t parent = BSON_INITIALIZER;
  bson_t array;
  // The array must be closed with bson_append_array_end after fill and before rendering, or the
  // parent document is incomplete.
  bson_append_array_begin(&parent, "a", -1, &array);
  fill(&array);
  bson_append_array_end(&parent, &array);
  std::string json = Json(&parent);
  bson_destroy(&parent);
  return json;
}

// Parses the expected text and renders it back through Json, so both sides of a comparison share
// one format. They then differ only if a key, its order, a type or a value differs.
std::string ExpectedJson(const std::string& relaxed) {
  bson_t* document = Doc(relaxed);
  std::string json = Json(document);
  bson_destroy(document);
  return json;
}

// Walks the items from offset 0 into zeroed info. Apply defaults to CopyJT808ExtraInfo, and a test
// can pass another.
tagJT808ExtraInfo Walk(const std::string& items, tagJT808ExtraIdList* ids,
                       JT808ExtraItemFn apply = CRedisDevStatusCmd::CopyJT808ExtraInfo) {
  tagJT808ExtraInfo extra = {};
  WalkJT808ExtraItems(Bytes(items), static_cast<uint32_t>(items.size()), 0, &extra, ids, apply);
  return extra;
}

// Returns the ids the walk listed, in order.
std::vector<int> Ids(const tagJT808ExtraIdList& list) {
  return std::vector<int>(list.ids, list.ids + list.count);
}

TEST(JT808Location, DecodesTheBodyIntoAPosition) {
  const std::string body = FromHex(
      "00000002 0000000C"   // alarm bit 1; status bits 2 (south) and 3 (west)
      "0157FB6A 06EF3A30"   // latitude 22543210, longitude 116341296
      "0032 025D 010E"      // altitude 50, speed 605, direction 270
      "261212 083015");     // 2026-12-12 08:30:15
  tagJT808Location location;
  // One byte short of the body, Read fails.
  EXPECT_FALSE(location.Read(Bytes(body), body.size() - 1));
  ASSERT_TRUE(location.Read(Bytes(body), body.size()));

  // Registers a plate for one device only, so decoding can be seen taking plate and colour from
  // the register cache. The unknown device gets an empty plate and colour 0.
  uint8_t registration[tagJT808DevRegister::SIZE] = {};
  registration[tagJT808DevRegister::PLATE_COLOR_OFFSET] = 2;
  std::memcpy(registration + tagJT808DevRegister::PLATE_NUMBER_OFFSET, "\xD4\xC1" "B12345", 8);
  tagJT808DevRegister* record = AllocJT808DevRegister();
  record->Assign(registration, sizeof(registration));
  GetJT808DevRegisterCache()->Set("jt808-registered", record);

  struct Case {
    const char* device;
    const char* plate;
    uint8_t colour;
  };
  for (const Case& c : {Case{"jt808-registered", "\xD4\xC1" "B12345", 2}, Case{"jt808-unknown", "", 0}}) {
    SCOPED_TRACE(c.device);
    tagJT808Position position;
    // A non-zero starting value shows that decoding resets the parking time to 0.
    position.parkingTime = 99;
    DecodeJT808Location(location, c.device, &position);
    EXPECT_EQ(2u, position.alarm);
    EXPECT_EQ(0xCu, position.status);
    // The south and west status bits make both coordinates negative; latitude 22543210 scaled by
    // one millionth is 22.54321.
    EXPECT_DOUBLE_EQ(-22.54321, position.latitude);
    EXPECT_DOUBLE_EQ(-116.341296, position.longitude);
    EXPECT_EQ(50, position.altitude);
    // Speed 605 is in tenths, giving 60.5.
    EXPECT_FLOAT_EQ(60.5f, position.speed);
    EXPECT_EQ(270, position.direction);
    EXPECT_EQ(2026, position.time.wYear);
    EXPECT_EQ(12, position.time.wMonth);
    EXPECT_EQ(12, position.time.wDay);
    EXPECT_EQ(8, position.time.wHour);
    EXPECT_EQ(30, position.time.wMinute);
    EXPECT_EQ(15, position.time.wSecond);
    EXPECT_EQ(1u, position.batch);
    EXPECT_EQ(0u, position.parkingTime);
    EXPECT_STREQ(c.plate, position.plateNumber);
    EXPECT_EQ(c.colour, position.plateColor);
  }
}

TEST(JT808Position, ReadsAndWritesTheGatewayRecordByOffset) {
  const std::string record = FromHex(
      "04000000 02000000"             // alarm 4, status 2
      "0000000000004440"              // latitude 40.0
      "0000000000405D40"              // longitude 117.0
      "6400 00004842 5A00"            // altitude 100, speed 50.0f, direction 90
      "EA07 0C00 0600 0C00 0800 1E00 0F00 7B00"  // 2026-12-12 (Sat) 08:30:15.123
      "00000000"                      // batch flag
      "414243 000000000000 000000000000 000000000000 000000000000 000000"  // plate "ABC", 30 bytes
      "01 10270000 03");              // marker, parking 10000, colour 3
  ASSERT_EQ(tagJT808Position::SIZE, record.size());
  tagJT808Position position;
  // One byte short of the 88-byte record, Read fails.
  EXPECT_FALSE(position.Read(Bytes(record), 87));
  ASSERT_TRUE(position.Read(Bytes(record), 88));
  EXPECT_EQ(4u, position.alarm);
  EXPECT_EQ(2u, position.status);
  EXPECT_DOUBLE_EQ(40.0, position.latitude);
  EXPECT_DOUBLE_EQ(117.0, position.longitude);
  EXPECT_EQ(100, position.altitude);
  EXPECT_FLOAT_EQ(50.0f, position.speed);
  EXPECT_EQ(90, position.direction);
  EXPECT_EQ(2026, position.time.wYear);
  // The day of week is read from the record, not worked out from the date.
  EXPECT_EQ(6, position.time.wDayOfWeek);
  EXPECT_EQ(15, position.time.wSecond);
  EXPECT_EQ(123, position.time.wMilliseconds);
  EXPECT_STREQ("ABC", position.plateNumber);
  EXPECT_EQ(1, position.marker);
  EXPECT_EQ(10000u, position.parkingTime);
  EXPECT_EQ(3, position.plateColor);
  uint8_t written[tagJT808Position::SIZE];
  position.Write(written);
  // Writing the position back must give the same 88 bytes, so reading and writing use the same
  // offsets.
  EXPECT_EQ(record.substr(0, 88), std::string(reinterpret_cast<char*>(written), 88));
}

TEST(JT808ExtraItems, WalkAppliesEveryItemThatFits) {
  struct Case {
    const char* name;
    std::string items;
    std::vector<int> ids;
    std::function<void(const tagJT808ExtraInfo&)> check;
  };
  // In the second case, 0x2B claims four bytes but only two remain: its id is still listed, yet
  // nothing is applied and ad1 stays 0. In the third, a zero-length item at the end is neither
  // listed nor read. The 0xEC item keeps two of its four bytes, but the walk still steps past all
  // four, since the 0x31 after it is found. A two-byte mileage lands in the high bytes, so 0102
  // becomes 0x01020000. Item 0x11 with location type 0 leaves its area id unread.
  const Case cases[] = {
      {"three items", FromHex("01 04 00000064  02 02 0032  30 01 1F"), {0x01, 0x02, 0x30},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(100u, e.mileage);
         EXPECT_EQ(50, e.fuel);
         EXPECT_EQ(31, e.signalStrength);
       }},
      {"last item runs past the end", FromHex("01 04 00000064  2B 04 0102"), {0x01, 0x2B},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(100u, e.mileage);
         EXPECT_EQ(0, e.ad1);
       }},
      {"empty item at the very end is not read", FromHex("01 04 00000064  31 00"), {0x01},
       [](const tagJT808ExtraInfo& e) { EXPECT_EQ(100u, e.mileage); }},
      {"0x2B splits into ad1 and ad2", FromHex("2B 04 01020304"), {0x2B},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(0x0102, e.ad1);
         EXPECT_EQ(0x0304, e.ad2);
       }},
      {"0xEC of length 4 keeps two bytes", FromHex("EC 04 11223344  31 01 09"), {0xEC, 0x31},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(0x1122, e.engineTemperature);
         EXPECT_EQ(9, e.satelliteCount);
       }},
      {"short item fills the high-order bytes", FromHex("01 02 0102  12 01 03"), {0x01, 0x12},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(0x01020000u, e.mileage);
         EXPECT_EQ(3, e.areaLocationType);
         EXPECT_EQ(0u, e.areaId);
       }},
      {"overspeed area id only with a location type",
       FromHex("11 05 00 00000007  12 06 02 00000009 01  13 07 0000000A 012C 01"), {0x11, 0x12, 0x13},
       [](const tagJT808ExtraInfo& e) {
         EXPECT_EQ(0, e.overspeedLocationType);
         EXPECT_EQ(0u, e.overspeedAreaId);
         EXPECT_EQ(9u, e.areaId);
         EXPECT_EQ(1, e.areaDirection);
         EXPECT_EQ(10u, e.roadId);
         EXPECT_EQ(300, e.roadTime);
         EXPECT_EQ(1, e.roadResult);
       }},
      {"signed temperature, behaviour, marker", FromHex("06 02 FFF6  18 03 0005 02  70 02 0199"),
       {0x06, 0x18, 0x70},
       [](const tagJT808ExtraInfo& e) {
         // FFF6 read as a signed 16-bit value is -10.
         EXPECT_EQ(-10, e.compartmentTemperature);
         EXPECT_EQ(5, e.drivingBehaviour);
         EXPECT_EQ(2, e.fatigueLevel);
         EXPECT_EQ(1, e.markerAlarm);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tagJT808ExtraIdList ids;
    const tagJT808ExtraInfo extra = Walk(c.items, &ids);
    EXPECT_EQ(c.ids, Ids(ids));
    c.check(extra);
  }
}

TEST(JT808ExtraItems, AtMost128IdsAreKeptAndLaterItemsStillApply) {
  std::string items;
  // Builds 130 items of id 0x31, the i-th carrying the value i.
  for (int i = 1; i <= 130; ++i) items += FromHex("31 01") + static_cast<char>(i);
  tagJT808ExtraIdList ids;
  const tagJT808ExtraInfo extra = Walk(items, &ids);
  // The id list holds at most 128 ids, yet every item is still applied, so the last satellite
  // count, 130, stands.
  EXPECT_EQ(128u, ids.count);
  EXPECT_EQ(130, extra.satelliteCount);
}

TEST(JT808ExtraItems, TaxiVariantStoresOnlyItsFiveItems) {
  ConsoleCapture console;
  tagJT808ExtraIdList ids;
  // The taxi apply takes mileage (0x01) and the area item (0x12). It does not take 0x03, whose
  // speed stays 0, or 0x14, whose video alarms stay 0.
  const tagJT808ExtraInfo extra =
      Walk(FromHex("01 04 00000064  03 02 0032  14 04 00000001  12 06 01 00000002 00"), &ids,
           CRedisDevStatusCmd::JT808ExtraInfoToHost);
  EXPECT_EQ(100u, extra.mileage);
  EXPECT_EQ(0, extra.recorderSpeed);
  EXPECT_EQ(0u, extra.videoAlarms);
  EXPECT_EQ(2u, extra.areaId);
  // Items it does not take are named on the console, without the prefix
  // (0x14 is passed over silently).
  EXPECT_THAT(console.Lines(), ElementsAre("附加信息ID = 3\n"));
}

TEST(JT808Arrays, AlarmElementsCarryTheirFenceData) {
  tagJT808ExtraInfo extra = {};
  extra.markerAlarm = 1;
  extra.overspeedLocationType = 2;
  extra.overspeedAreaId = 0xFFFFFFFF;
  extra.areaLocationType = 3;
  extra.areaId = 12;
  extra.areaDirection = 1;
  extra.roadId = 7;
  extra.roadTime = 300;
  extra.roadResult = 1;
  for (int i = 0; i < 30; ++i) extra.tyreData[i] = static_cast<uint8_t>(i + 1);
  // Sets bits 0, 1, 16, 20, 21 and 22. With markerAlarm set, a numeric {"type": 65} element comes
  // first, while the flag elements carry their bit number as a string type.
  const uint32_t flags = (1u << 0) | (1u << 1) | (1u << 16) | (1u << 20) | (1u << 21) | (1u << 22);
  // Bit 1 carries the overspeed fence, with its id 0xFFFFFFFF stored as the signed 32-bit -1. Bit
  // 16 carries the 30 tyre bytes as base64, bits 20 and 21 both carry the area fence, and bit 22
  // carries the road data.
  EXPECT_EQ(ExpectedJson(R"({"a": [
      {"type": 65},
      {"type": "0"},
      {"type": "1", "data": {"fenceType": 2, "fenceID": -1}},
      {"type": "16", "data": {"tireData": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"}},
      {"type": "20", "data": {"fenceType": 3, "fenceID": 12, "isEntering": 1}},
      {"type": "21", "data": {"fenceType": 3, "fenceID": 12, "isEntering": 1}},
      {"type": "22", "data": {"roadID": 7, "duration": 300, "isOverTime": 1}}]})"),
            ArrayJson([&](bson_t* a) { CRedisDevStatusCmd::AppendFenceInfo(a, flags, &extra); }));

  // With the marker alarm cleared, the 65 element goes. With overspeed location type 0, the bit-1
  // element keeps fenceType only, and bit 31 appends a type alone.
  extra.markerAlarm = 0;
  extra.overspeedLocationType = 0;
  EXPECT_EQ(ExpectedJson(R"({"a": [{"type": "1", "data": {"fenceType": 0}}, {"type": "31"}]})"),
            ArrayJson([&](bson_t* a) {
              CRedisDevStatusCmd::AppendFenceInfo(a, (1u << 1) | (1u << 31), &extra);
            }));
}

TEST(JT808Arrays, ExtraInfoElementsByItemId) {
  tagJT808ExtraInfo e = {};
  e.eventIdToConfirm = 4;
  e.compartmentTemperature = -10;
  e.videoAlarms = 0x80000001;
  e.videoLostChannels = 3;
  e.videoCoveredChannels = 5;
  e.storageState = 1;
  e.drivingBehaviour = 0x5;
  e.fatigueLevel = 2;
  e.extendedVehicleSignal = 9;
  e.ioStatus = 0xFFFF;
  e.ad1 = 0x0102;
  e.ad2 = 0x0304;
  e.signalStrength = 31;
  e.satelliteCount = 12;
  struct Case {
    uint8_t id;
    const char* element;  // null: nothing appended
  };
  // For 0x14, 0x80000001 is stored as the signed 32-bit -2147483647. For 0x18, behaviour 0x5 reads
  // as fatigue and smoking but not phoning. The temperature is stored as a double, and the ids
  // listed last append nothing.
  const Case cases[] = {
      {0x04, R"({"infoType": 4, "eventIDToBeConfirmed": 4})"},
      {0x06, R"({"infoType": 6, "temperature": -10.0})"},
      {0x14, R"({"infoType": 20, "videoAlarms": -2147483647})"},
      {0x15, R"({"infoType": 21, "videoLostChannels": 3})"},
      {0x16, R"({"infoType": 22, "videoCorveredChannels": 5})"},
      {0x17, R"({"infoType": 23, "storageState": 1})"},
      {0x18, R"({"infoType": 24, "abornormalDrivingBehavior": {"fatigue": true,
                 "talkingOnThePhone": false, "smoking": true}, "fatigueLevel": 2})"},
      {0x25, R"({"infoType": 37, "extendedVehicleSignal": 9})"},
      {0x2A, R"({"infoType": 42, "ioStatus": 65535})"},
      {0x2B, R"({"infoType": 43, "ad1": 258, "ad2": 772})"},
      {0x30, R"({"infoType": 48, "mobileSignalStrength": 31})"},
      {0x31, R"({"infoType": 49, "satelliteNumber": 12})"},
      {0x01, nullptr}, {0x03, nullptr}, {0x05, nullptr}, {0x32, nullptr}, {0xEC, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A null element means the expected array is empty.
    const std::string expected =
        ExpectedJson(std::string(R"({"a": [)") + (c.element != nullptr ? c.element : "") + "]}");
    EXPECT_EQ(expected,
              ArrayJson([&](bson_t* a) { CRedisDevStatusCmd::AppendExtraInfo(a, c.id, &e); }));
  }
  CRedisDevStatusCmd::AppendExtraInfo(nullptr, 0x04, &e);  // a null array appends nothing
}

// A GW_CMD_DEV_FENCE_INFO payload of `size` bytes.
std::string FencePayload(uint32_t areaType, uint16_t state, uint32_t second, uint32_t marker,
                         size_t size = 164) {
  // Writes little-endian fields at offsets 88 (area type), 144 (state), 148 (second value) and 160
  // (marker type). put32 skips bytes past the payload's end, so a short payload simply loses them.
  std::string payload(size, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < size; ++i) payload[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(88, areaType);
  put32(144, state);
  put32(148, second);
  put32(160, marker);
  return payload;
}

int ProcFence(const char* device, const std::string& payload) {
  // Sends the payload through the shared command object and returns the handler's result.
  return GetDevStatusCmd()->ProcFenceInfo(device, nullptr, 0x04000001, Bytes(payload),
                                          static_cast<uint32_t>(payload.size()));
}

TEST(JT808Arrays, MarkedAreasOfTheFenceStateWord) {
  EXPECT_EQ(1, ProcFence("marker-1", FencePayload(27, 0x0009, 100, 5)));
  EXPECT_EQ(1, ProcFence("marker-1", FencePayload(31, 0x0009, 200, 6)));
  EXPECT_EQ(1, ProcFence("marker-1", FencePayload(28, 0x0009, 300, 7)));  // bit 1 not set
  int result = -1;
  // Each listed area comes back with its type as a 64-bit integer and its marker type, and
  // GetMarkerType returns 1 once it has appended something.
  EXPECT_EQ(ExpectedJson(R"({"a": [{"type": {"$numberLong": "27"}, "markerType": 5},
                                   {"type": {"$numberLong": "31"}, "markerType": 6}]})"),
            ArrayJson([&](bson_t* a) { result = CRedisDevStatusCmd::GetMarkerType(a, "marker-1"); }));
  EXPECT_EQ(1, result);

  // A device whose state word is 0, like a device never seen, yields an empty array and 0.
  EXPECT_EQ(1, ProcFence("marker-0", FencePayload(27, 0x0000, 100, 5)));
  for (const char* device : {"marker-0", "marker-unknown"}) {
    EXPECT_EQ(ExpectedJson(R"({"a": []})"), ArrayJson([&](bson_t* a) {
                result = CRedisDevStatusCmd::GetMarkerType(a, device);
              }));
    EXPECT_EQ(0, result) << device;
  }
}

TEST(FenceInfo, StoresTheStateWordSignExtendedAndDropsAShortPayload) {
  ConsoleCapture console;
  // 0xFFF0 in the state field comes back as 0xFFFFFFF0: the state is read as a signed 16-bit value
  // and then widened.
  EXPECT_EQ(1, ProcFence("fence-info", FencePayload(29, 0xFFF0, 11, 12)));
  CDevFenceAlarm* device = GetFenceAlarmCache()->GetDevice("fence-info");
  EXPECT_EQ(0xFFFFFFF0u, device->GetState());
  tagFenceAlarmInfo info;
  ASSERT_TRUE(GetFenceAlarmCache()->GetAlarmInfo("fence-info", 29, &info));
  EXPECT_EQ(12u, info.markerType);
  EXPECT_EQ(11u, info.secondValue);
  // A full 164-byte payload prints nothing.
  EXPECT_THAT(console.Lines(), IsEmpty());

  // One byte short, the handler still returns 1 but stores nothing and names the size on the
  // console.
  EXPECT_EQ(1, ProcFence("fence-info", FencePayload(30, 0x0001, 21, 22, 163)));
  EXPECT_EQ(0xFFFFFFF0u, device->GetState()) << "the short payload changed nothing";
  EXPECT_FALSE(GetFenceAlarmCache()->GetAlarmInfo("fence-info", 30, &info));
  EXPECT_THAT(console.Lines(), ElementsAre(HasSubstr(
                                   "CRedisDevStatusCmd::ProcFenceInfo, payload of 163 bytes")));
}

}  // namespace

TEST(JT808Arrays, RegionCarriesTheBoundsAsDoublesInTheirOrder) {
  tagDrivingArea area;
  area.Reset();
  // SetRegion takes the four bounds in minlng, maxlng, minlat, maxlat order; AppendRegionBson
  // writes them as doubles under those keys in that same order.
  area.SetRegion(116.1, 116.5, 39.8, 40.2, "2020-01-01 08:00:00", 0.0f, 116.3, 39.9);
  bson_t region = BSON_INITIALIZER;
  AppendRegionBson(&area, &region);
  EXPECT_EQ(Json(&region),
            ExpectedJson("{\"minlng\": 116.1, \"maxlng\": 116.5, \"minlat\": 39.8, \"maxlat\": 40.2}"));
  bson_destroy(&region);
}
