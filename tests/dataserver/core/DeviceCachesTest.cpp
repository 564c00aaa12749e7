// The per-device caches: device keys ordered as strcmp, driving areas
// extended point by point and seeded from the stored "region" of the day's
// last-route document (found by the device number as the writers store it),
// terminal registrations kept in place, and fence records created on lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/DevKey.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"

namespace {

using namespace kelvanetest;

struct Bounds {
  double minlng, maxlng, minlat, maxlat;
};

void ExpectBounds(const Bounds& expected, const tagDrivingArea* area) {
  ASSERT_NE(area, nullptr);
  EXPECT_DOUBLE_EQ(expected.minlng, area->minlng);
  EXPECT_DOUBLE_EQ(expected.maxlng, area->maxlng);
  EXPECT_DOUBLE_EQ(expected.minlat, area->minlat);
  EXPECT_DOUBLE_EQ(expected.maxlat, area->maxlat);
}

TEST(DevKey, OrdersAsStrcmpOverUnsignedBytes) {
  struct Case {
    const char* left;
    const char* right;
    int sign;
  };
  const Case cases[] = {{"A", "B", -1}, {"AB", "A", 1}, {"x", "x", 0}, {"\xB0\xA1", "Z", 1}, {"", "0", -1}};
  for (const Case& c : cases) {
    tagDevKey left, right;
    ASSERT_TRUE(CopyDevKey(&left, c.left));
    ASSERT_TRUE(CopyDevKey(&right, c.right));
    const int result = CompareDevKey(left, right);
    EXPECT_EQ(c.sign, (result > 0) - (result < 0)) << c.left << " vs " << c.right;
  }
  tagDevKey key;
  EXPECT_TRUE(CopyDevKey(&key, std::string(63, 'k').c_str()));
  EXPECT_FALSE(CopyDevKey(&key, std::string(64, 'k').c_str())) << "no room for the NUL";
  EXPECT_STREQ("", key.text);
}

TEST(DrivingArea, ExtendWidensTheBoxAndIgnoresTheOrigin) {
  struct Point {
    double lng, lat;
  };
  struct Case {
    std::vector<Point> points;
    Bounds bounds;
    Point last;
  };
  const Case cases[] = {
      {{{116.3, 39.9}}, {116.3, 116.3, 39.9, 39.9}, {116.3, 39.9}},
      {{{116.3, 39.9}, {116.5, 39.8}}, {116.3, 116.5, 39.8, 39.9}, {116.5, 39.8}},
      {{{116.3, 39.9}, {0, 0}}, {116.3, 116.3, 39.9, 39.9}, {116.3, 39.9}},
      {{{116.5, 39.9}, {116.3, 39.95}, {116.4, 39.8}}, {116.3, 116.5, 39.8, 39.95}, {116.4, 39.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points.size());
    tagDrivingArea area;
    area.Reset();
    for (const Point& p : c.points) EXPECT_TRUE(area.Extend(p.lng, p.lat, "2026-12-12 08:00:00", 50.0f));
    ExpectBounds(c.bounds, &area);
    EXPECT_DOUBLE_EQ(c.last.lng, area.lastLng);
    EXPECT_DOUBLE_EQ(c.last.lat, area.lastLat);
    EXPECT_EQ(0.0f, area.speed) << "a point's speed is not taken";
  }
}

TEST(DrivingAreaCache, FirstPointSeedsFromTheStoredRegionOfTheDay) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  DropDatabases(manager);
  struct Case {
    const char* device;
    const char* stored;  // the day's last-route document, or null
    Bounds bounds;       // after the point (116.4, 39.85)
  };
  const Case cases[] = {
      {"area-none", nullptr, {116.4, 116.4, 39.85, 39.85}},
      {"area-doc", R"({"minlng": 116.3, "maxlng": 116.5, "minlat": 39.8, "maxlat": 39.9})",
       {116.3, 116.5, 39.8, 39.9}},
      {"area-array", "[116.3, 116.5, 39.8, 39.9]", {116.3, 116.5, 39.8, 39.9}},
      {"area-zero", R"({"minlng": 0.0, "maxlng": 0.0, "minlat": 0.0, "maxlat": 0.0})",
       {116.4, 116.4, 39.85, 39.85}},
      // Reading stops at the first value that is not a double.
      {"area-part", R"({"minlng": 116.3, "maxlng": 116.5, "minlat": "39.8", "maxlat": 39.9})",
       {116.3, 116.5, 39.85, 39.85}},
  };
  CDrivingAreaCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (c.stored != nullptr) {
      WithCollection(manager, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
        bson_t* document = Doc(std::string(R"({"devIDNO": ")") + c.device +
                               R"(", "date": "2026-12-12", "region": )" + c.stored + "}");
        EXPECT_TRUE(manager.InsertCollection(coll, document));
        bson_destroy(document);
      });
    }
    tagDrivingArea* area =
        cache.AddPoint(c.device, "2026-12-12", 116.4, 39.85, "2026-12-12 08:00:00", 0);
    ExpectBounds(c.bounds, area);
    EXPECT_STREQ("2026-12-12 08:00:00", area->datetime);
    // Later points of the day extend the cached area; another day starts anew.
    EXPECT_EQ(area, cache.AddPoint(c.device, "2026-12-12", 0, 0, "", 0));
    ExpectBounds({116.4, 116.4, 39.85, 39.85},
                 cache.AddPoint(c.device, "2026-12-13", 116.4, 39.85, "", 0));
  }
}

TEST(DrivingAreaCache, DeviceNumberIsLookedUpAsTheWritersStoreIt) {
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  DropDatabases(manager);
  // "啊-dev" as the writers store it, in UTF-8, whichever way it was sent.
  WithCollection(manager, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
    bson_t* document = Doc(
        R"({"devIDNO": "\u554a-dev", "date": "2026-12-12",
            "region": {"minlng": 116.3, "maxlng": 116.5, "minlat": 39.8, "maxlat": 39.9}})");
    EXPECT_TRUE(manager.InsertCollection(coll, document));
    bson_destroy(document);
  });
  CDrivingAreaCache cache;
  for (const char* device : {"\xB0\xA1-dev", "\xE5\x95\x8A-dev"}) {  // GBK, UTF-8
    SCOPED_TRACE(device);
    ExpectBounds({116.3, 116.5, 39.8, 39.9},
                 cache.AddPoint(device, "2026-12-12", 116.4, 39.85, "2026-12-12 08:00:00", 0));
  }
}

TEST(DrivingAreaCache, WithoutADatabaseTheAreaStartsFromThePoint) {
  CDrivingAreaCache cache;  // no client manager
  ExpectBounds({116.3, 116.3, 39.9, 39.9},
               cache.AddPoint("13800000001", "2026-12-12", 116.3, 39.9, "", 0));
  ExpectBounds({116.3, 116.5, 39.8, 39.9},
               cache.AddPoint("13800000001", "2026-12-12", 116.5, 39.8, "", 0));
  EXPECT_EQ(nullptr, cache.AddPoint(std::string(60, 'd').c_str(), "2026-12-12", 1, 1, "", 0))
      << "device and day that do not fit the key";
}

TEST(JT808DevRegisterCache, SecondRegistrationOverwritesTheFirstRecordInPlace) {
  CJT808DevRegisterCache cache;
  auto registration = [](const char* plate, uint8_t colour) {
    uint8_t body[tagJT808DevRegister::SIZE] = {};
    body[tagJT808DevRegister::PLATE_COLOR_OFFSET] = colour;
    std::memcpy(body + tagJT808DevRegister::PLATE_NUMBER_OFFSET, plate, std::strlen(plate));
    tagJT808DevRegister* record = AllocJT808DevRegister();
    record->Assign(body, sizeof(body));
    return record;
  };
  tagJT808DevRegister* first = cache.Set("13800000001", registration("\xBE\xA9" "A12345", 1));
  tagJT808DevRegister* second = cache.Set("13800000001", registration("B67890", 2));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, cache.Get("13800000001"));
  EXPECT_EQ("B67890", first->GetPlateNumber());
  EXPECT_EQ(2, first->GetPlateColor());
  EXPECT_EQ(nullptr, cache.Get("13800000002"));

  // A plate that fills the record to its end stays within it.
  uint8_t full[tagJT808DevRegister::SIZE];
  std::memset(full, 'P', sizeof(full));
  tagJT808DevRegister* record = AllocJT808DevRegister();
  record->Assign(full, sizeof(full));
  EXPECT_EQ(tagJT808DevRegister::SIZE - tagJT808DevRegister::PLATE_NUMBER_OFFSET,
            cache.Set("13800000003", record)->GetPlateNumber().size());
}

TEST(FenceAlarmCache, LookupCreatesTheDeviceAndSetReplacesItsState) {
  CFenceAlarmCache cache;
  tagFenceAlarmInfo info;
  EXPECT_FALSE(cache.GetAlarmInfo("fence-1", 27, &info));
  CDevFenceAlarm* device = cache.GetDevice("fence-1");
  ASSERT_NE(device, nullptr) << "the lookup created the record";
  EXPECT_EQ(0u, device->GetState());

  cache.SetAlarmInfo("fence-1", 27, 0x0009, 5, 100);
  cache.SetAlarmInfo("fence-1", 31, 0x0008, 6, 200);
  EXPECT_EQ(device, cache.GetDevice("fence-1"));
  EXPECT_EQ(0x0008u, device->GetState()) << "the last state word stands";
  ASSERT_TRUE(cache.GetAlarmInfo("fence-1", 27, &info));
  EXPECT_EQ(0u, info.reserved);
  EXPECT_EQ(5u, info.markerType);
  EXPECT_EQ(100u, info.secondValue);
  cache.SetAlarmInfo("fence-1", 27, 0x0009, 7, 300);
  ASSERT_TRUE(cache.GetAlarmInfo("fence-1", 27, &info));
  EXPECT_EQ(7u, info.markerType);
}

}  // namespace
