// The per-device caches: device keys ordered as strcmp, driving areas
// extended point by point and seeded from the stored "region" of the day's
// last-route document (found by the device number as the writers store it),
// terminal registrations kept in place, and fence records created on lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/DevKey.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/support/FixedLocalTime.h"
#include "tests/support/ShiftedClock.h"
#include "tests/support/SystemTimes.h"

namespace {

using namespace kelvanetest;

struct Bounds {
  double minlng, maxlng, minlat, maxlat;
};

// Returns early with a failure on a null area, so no field of it is read; each bound is then
// compared as a double.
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
  // A byte of 0xB0 sorts after 'Z' only if bytes compare as unsigned, and the empty key sorts
  // before any other.
  const Case cases[] = {{"A", "B", -1}, {"AB", "A", 1}, {"x", "x", 0}, {"\xB0\xA1", "Z", 1}, {"", "0", -1}};
  for (const Case& c : cases) {
    tagDevKey left, right;
    ASSERT_TRUE(CopyDevKey(&left, c.left));
    ASSERT_TRUE(CopyDevKey(&right, c.right));
    const int result = CompareDevKey(left, right);
    // Only the sign of the comparison is checked, as with strcmp.
    EXPECT_EQ(c.sign, (result > 0) - (result < 0)) << c.left << " vs " << c.right;
  }
  tagDevKey key;
  // A key holds 63 characters plus its terminator. The 64-character copy fails and, as the last
  // check shows, leaves the key empty rather than holding the earlier 63 characters.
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
  // The third case adds a point at (0, 0), which changes neither the box nor the last point. In
  // the fourth case the last point is simply the last one added, not an extreme one.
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

// The area after one point.
tagDrivingArea Point(CDrivingAreaCache& cache, const char* device, const char* day, double lng,
                     double lat, const char* datetime = "") {
  tagDrivingArea area;
  // The 0xA5 fill makes any field that AddPoint leaves unwritten come out as garbage instead of a
  // lucky zero.
  std::memset(&area, 0xA5, sizeof(area));
  EXPECT_TRUE(cache.AddPoint(device, day, lng, lat, datetime, 0, &area)) << device << day;
  return area;
}

TEST(DrivingAreaCache, FirstPointSeedsFromTheStoredRegionOfTheDay) {
  FixedLocalTime date(MakeSystemTime(2026, 12, 12, 12));
  KelvaneMongoRoot root;
  CMongoDBManager& manager = root.StartManager();
  // Empties the databases so documents left by earlier runs cannot seed an area.
  DropDatabases(manager);
  struct Case {
    const char* device;
    const char* stored;  // the day's last-route document, or null
    Bounds bounds;       // after the point (116.4, 39.85)
  };
  // In area-zero, a stored box of all zeros counts as none, so the point alone sets the bounds. In
  // area-part, minlng and maxlng are read, then the string at minlat stops the reading. The
  // latitudes therefore come from the point (39.85), and the stored maxlat 39.9 is never reached.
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
    // Each case uses its own device, so one shared cache serves every case and only that device's
    // document can seed it.
    if (c.stored != nullptr) {
      WithCollection(manager, "vehicle", "drivinglastroute", [&](mongoc_collection_t* coll) {
        bson_t* document = Doc(std::string(R"({"devIDNO": ")") + c.device +
                               R"(", "date": "2026-12-12", "region": )" + c.stored + "}");
        EXPECT_TRUE(manager.InsertCollection(coll, document));
        bson_destroy(document);
      });
    }
    tagDrivingArea area =
        Point(cache, c.device, "2026-12-12", 116.4, 39.85, "2026-12-12 08:00:00");
    ExpectBounds(c.bounds, &area);
    EXPECT_STREQ("2026-12-12 08:00:00", area.datetime);
    // Later points of the day extend the cached area; another day starts anew.
    area = Point(cache, c.device, "2026-12-12", 116.6, 39.85, "2026-12-12 08:00:30");
    // 116.6 lies east of every case's box, so only maxlng moves.
    ExpectBounds({c.bounds.minlng, 116.6, c.bounds.minlat, c.bounds.maxlat}, &area);
    EXPECT_STREQ("2026-12-12 08:00:30", area.datetime);
    // Nothing is stored for 2026-12-13, so the new day's box is the point alone.
    area = Point(cache, c.device, "2026-12-13", 116.4, 39.85);
    ExpectBounds({116.4, 116.4, 39.85, 39.85}, &area);
  }
}

TEST(DrivingAreaCache, DeviceNumberIsLookedUpAsTheWritersStoreIt) {
  FixedLocalTime date(MakeSystemTime(2026, 12, 12, 12));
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
    // Both the GBK bytes and the UTF-8 bytes of the number must find the one document stored with
    // the escaped character, giving the stored box instead of the point's.
    const tagDrivingArea area = Point(cache, device, "2026-12-12", 116.4, 39.85);
    ExpectBounds({116.3, 116.5, 39.8, 39.9}, &area);
  }
}

// The areas here are built from the points alone; no stored region can seed them.
TEST(DrivingAreaCache, WithoutADatabaseTheAreaStartsFromThePoint) {
  CDrivingAreaCache cache;  // no client manager
  tagDrivingArea area = Point(cache, "13800000001", "2026-12-12", 116.3, 39.9);
  ExpectBounds({116.3, 116.3, 39.9, 39.9}, &area);
  area = Point(cache, "13800000001", "2026-12-12", 116.5, 39.8);
  ExpectBounds({116.3, 116.5, 39.8, 39.9}, &area);
  // A 60-character device number together with the day leaves no room in the key, so AddPoint
  // refuses the point and returns false.
  EXPECT_FALSE(cache.AddPoint(std::string(60, 'd').c_str(), "2026-12-12", 1, 1, "", 0, &area))
      << "device and day that do not fit the key";
}

// Counts the lookups of stored areas, which find nothing.
class CountingAreaCache : public CDrivingAreaCache {
 public:
  void LoadLastRegion(const char*, const char*, const bson_t* query, const bson_t*,
                      tagDrivingArea** area) override {
    bson_iter_t date;
    // The day is taken from the query's "date" field, so the test sees which days were looked up
    // even though every lookup finds nothing.
    if (bson_iter_init_find(&date, query, "date")) days.push_back(bson_iter_utf8(&date, nullptr));
    *area = nullptr;
  }
  std::vector<std::string> days;
};

// Areas of yesterday, today and tomorrow stay however long they are idle;
// those of any other day, and days that are no date, go once no point has
// touched them for more than AREA_IDLE_MS, and a later point starts them anew
// from the stored area.
TEST(DrivingAreaCache, IdleAreasOfOtherDaysAreDropped) {
  FixedLocalTime date(MakeSystemTime(2026, 12, 12, 12));
  ShiftedClock clock;
  CountingAreaCache cache;
  const uint64_t idle = CDrivingAreaCache::AREA_IDLE_MS;
  const char* const days[] = {"2026-12-11", "2026-12-12", "2026-12-13", "2026-11-30",
                              "2039-14-01"};
  // Five days for dev-a and one old day for dev-b give six areas, all last touched at time 0.
  for (const char* day : days) Point(cache, "dev-a", day, 116.4, 39.9);
  Point(cache, "dev-b", "2026-11-30", 116.4, 39.9);
  EXPECT_EQ(6u, cache.GetAreaCount());

  clock.Advance(idle / 2);
  Point(cache, "dev-b", "2026-11-30", 116.5, 39.9);  // a blind-area upload goes on
  // Time now stands at idle - 1000.
  clock.Advance(idle / 2 - 1000);
  Point(cache, "dev-a", "2026-12-12", 116.5, 39.9);  // a sweep: nothing idle for long enough
  EXPECT_EQ(6u, cache.GetAreaCount());
  // Time reaches idle + SWEEP_MS. Dev-a's 2026-11-30 and 2039-14-01, untouched since 0, pass the
  // idle limit. Dev-b's area, touched at idle / 2, is expected to stay, and the three days around
  // today stay however idle they are.
  clock.Advance(CDrivingAreaCache::SWEEP_MS + 1000);
  Point(cache, "dev-a", "2026-12-12", 116.5, 39.9);
  EXPECT_EQ(4u, cache.GetAreaCount()) << "dev-a's 2026-11-30 and 2039-14-01 dropped";
  // One more full idle period later, dev-b's old day has also been idle long enough.
  clock.Advance(idle);
  Point(cache, "dev-a", "2026-12-12", 116.5, 39.9);
  EXPECT_EQ(3u, cache.GetAreaCount()) << "dev-b's 2026-11-30 dropped";

  // A dropped day is looked up again and starts from its point.
  cache.days.clear();
  // The dropped day gets a fresh lookup. The counting cache answers it with nothing, so its box is
  // the point alone.
  const tagDrivingArea area = Point(cache, "dev-a", "2026-11-30", 117.0, 40.0);
  ExpectBounds({117.0, 117.0, 40.0, 40.0}, &area);
  EXPECT_EQ(std::vector<std::string>{"2026-11-30"}, cache.days);

  // The date moves on two days: 2026-12-11 and 2026-12-12 are old now.
  date.Set(MakeSystemTime(2026, 12, 14, 12));
  // After this point dev-a holds 2026-12-11, 12-12, 12-13, 11-30 and the new 12-14. With today now
  // 12-14, yesterday is 12-13, so 12-11, 12-12 and 11-30 fall under the idle rule. All three are
  // idle long enough, which leaves two areas.
  clock.Advance(idle + CDrivingAreaCache::SWEEP_MS);
  Point(cache, "dev-a", "2026-12-14", 116.4, 39.9);
  EXPECT_EQ(2u, cache.GetAreaCount()) << "2026-12-13 and 2026-12-14 stay";
}

TEST(DrivingAreaCache, LookupsThatAWrongClockCausesAreBounded) {
  FixedLocalTime date(MakeSystemTime(2026, 12, 12, 12));
  ShiftedClock clock;
  CountingAreaCache cache;
  struct Case {
    const char* day;
    bool looked;
  };
  // Yesterday, today, tomorrow and earlier valid days are looked up. Later days, impossible dates
  // (month 14, or 29 February outside a leap year), other formats and the empty day are not. The
  // two earlier days, 2026-01-01 and 2000-01-01, also use up two of dev-clock's finds in the
  // current window.
  const Case cases[] = {
      {"2026-12-11", true},  {"2026-12-12", true},  {"2026-12-13", true},
      {"2026-01-01", true},  {"2000-01-01", true},  {"2026-12-14", false},
      {"2039-10-10", false}, {"2039-14-01", false}, {"2026-02-29", false},
      {"2026-12-1", false},  {"20261212", false},   {"", false},
  };
  for (const Case& c : cases) {
    cache.days.clear();
    Point(cache, "dev-clock", c.day, 116.4, 39.9);
    Point(cache, "dev-clock", c.day, 116.5, 39.9);  // cached: never looked up twice
    EXPECT_EQ(c.looked ? 1u : 0u, cache.days.size()) << c.day;
  }

  // Days before yesterday: at most MAX_FINDS_PER_DEVICE lookups per device
  // and window; the window's count starts with the first of them above.
  const uint32_t most = CDrivingAreaCache::MAX_FINDS_PER_DEVICE;
  // Gives distinct valid 2025 dates, with month n / 28 + 1 and day n % 28 + 1. For example, n = 29
  // gives 2025-02-02, and n up to 199 stays within August.
  auto oldDay = [](int n) {
    char day[16];
    std::snprintf(day, sizeof(day), "2025-%02d-%02d", n / 28 + 1, n % 28 + 1);
    return std::string(day);
  };
  cache.days.clear();
  for (int n = 0; n < 100; ++n) Point(cache, "dev-clock", oldDay(n).c_str(), 116.4, 39.9);
  // Two of the window's finds went on the old days in the table, so only most - 2 of these hundred
  // are looked up.
  EXPECT_EQ(most - 2, cache.days.size());
  cache.days.clear();
  // Two days back is a day before yesterday, and dev-clock's window is already spent, so this
  // point causes no lookup; only dev-other's shows below.
  Point(cache, "dev-clock", "2026-12-10", 116.4, 39.9);
  Point(cache, "dev-other", oldDay(0).c_str(), 116.4, 39.9);
  EXPECT_EQ(std::vector<std::string>{oldDay(0)}, cache.days) << "another device has its own";
  cache.days.clear();
  date.Set(MakeSystemTime(2026, 12, 13, 12));
  // With today moved to 2026-12-13, 2026-12-14 counts as tomorrow.
  Point(cache, "dev-late", "2026-12-14", 116.4, 39.9);
  EXPECT_EQ(std::vector<std::string>{"2026-12-14"}, cache.days) << "tomorrow is looked up";
  cache.days.clear();
  // A full window later the count starts again. All hundred of these days are new to the cache, so
  // exactly most of them are looked up.
  clock.Advance(CDrivingAreaCache::FIND_WINDOW_MS);
  for (int n = 100; n < 200; ++n) Point(cache, "dev-clock", oldDay(n).c_str(), 116.4, 39.9);
  EXPECT_EQ(most, cache.days.size()) << "a new window";
}

TEST(JT808DevRegisterCache, SecondRegistrationOverwritesTheFirstRecordInPlace) {
  CJT808DevRegisterCache cache;
  // Builds a register body that holds only a plate colour and plate text at their offsets, then a
  // record assigned from it.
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
  // The second Set copies into the record already cached for the device and returns that same
  // record, so the first pointer now shows the second plate and colour.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, cache.Get("13800000001"));
  EXPECT_EQ("B67890", first->GetPlateNumber());
  EXPECT_EQ(2, first->GetPlateColor());
  EXPECT_EQ(nullptr, cache.Get("13800000002"));

  // A plate that fills the record to its end stays within it.
  uint8_t full[tagJT808DevRegister::SIZE];
  // Every byte, the plate field included, is 'P', so there is no terminator inside the record. The
  // plate must stop at the record's end, at SIZE - PLATE_NUMBER_OFFSET characters.
  std::memset(full, 'P', sizeof(full));
  tagJT808DevRegister* record = AllocJT808DevRegister();
  record->Assign(full, sizeof(full));
  EXPECT_EQ(tagJT808DevRegister::SIZE - tagJT808DevRegister::PLATE_NUMBER_OFFSET,
            cache.Set("13800000003", record)->GetPlateNumber().size());
}

TEST(FenceAlarmCache, LookupCreatesTheDeviceAndSetReplacesItsState) {
  CFenceAlarmCache cache;
  tagFenceAlarmInfo info;
  // A failed lookup of an unknown device still creates its record, with state 0.
  EXPECT_FALSE(cache.GetAlarmInfo("fence-1", 27, &info));
  CDevFenceAlarm* device = cache.GetDevice("fence-1");
  ASSERT_NE(device, nullptr) << "the lookup created the record";
  EXPECT_EQ(0u, device->GetState());

  // The state word is kept per device and each set replaces it, while alarm info is kept per area
  // id (27 and 31 here).
  cache.SetAlarmInfo("fence-1", 27, 0x0009, 5, 100);
  cache.SetAlarmInfo("fence-1", 31, 0x0008, 6, 200);
  EXPECT_EQ(device, cache.GetDevice("fence-1"));
  EXPECT_EQ(0x0008u, device->GetState()) << "the last state word stands";
  ASSERT_TRUE(cache.GetAlarmInfo("fence-1", 27, &info));
  EXPECT_EQ(0u, info.reserved);
  EXPECT_EQ(5u, info.markerType);
  EXPECT_EQ(100u, info.secondValue);
  // Setting area 27 again replaces its info in place.
  cache.SetAlarmInfo("fence-1", 27, 0x0009, 7, 300);
  ASSERT_TRUE(cache.GetAlarmInfo("fence-1", 27, &info));
  EXPECT_EQ(7u, info.markerType);
}

}  // namespace
