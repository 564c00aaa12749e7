/*
 * Keeps, per device and day, the bounding driving area of reported points; each point extends the
 * cached area and the caller gets a copy. A miss seeds the area from the "region" of a matching
 * drivinglastroute document in the vehicle database, or starts it empty. Days before yesterday are
 * looked up at most MAX_FINDS_PER_DEVICE times per device in each FIND_WINDOW_MS; past that limit
 * a point gets an area of its own that is not kept. The lock is released around the database
 * lookup, and a sweep, at most once per SWEEP_MS, frees old idle areas and expired windows.
 */
#include "dataserver/core/CDrivingAreaCache.h"

#include <cctype>
#include <cstring>
#include <string>

#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"
#include "platform/FileTimeMath.h"
#include "platform/WinTime.h"

namespace {

// Reads up to four doubles from the iterator's children in order: by name
// from a sub-document, by position from an array. Stops at the first value
// that is missing or not a double; the values read before it stay. True
// when all four were read.
bool ReadBounds(const bson_iter_t* region, bool asArray, double bounds[4]) {
  static const char* const kNames[4] = {"minlng", "maxlng", "minlat", "maxlat"};
  const bson_type_t wanted = asArray ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
  if (bson_iter_type(region) != wanted) return false;
  bson_iter_t child;
  if (!bson_iter_recurse(region, &child)) return false;
  for (int i = 0; i < 4; ++i) {
    if (asArray) {
      if (!bson_iter_next(&child)) return false;
    } else {
      bson_iter_t field;
      // Each name is searched from the start of the sub-document with a fresh iterator, so field
      // order does not matter; in the array form values go by position, and any past the fourth
      // are ignored.
      if (!bson_iter_recurse(region, &field) || !bson_iter_find(&field, kNames[i])) return false;
      child = field;
    }
    if (bson_iter_type(&child) != BSON_TYPE_DOUBLE) return false;
    bounds[i] = bson_iter_double(&child);
  }
  return true;
}

// Day numbers counted from 1601 are never negative, so INT64_MIN cannot clash with a real day.
constexpr int64_t kNoDay = INT64_MIN;
constexpr uint64_t kFileTimeUnitsPerDay = 864000000000ULL;

// Days since 1601-01-01 of a calendar date; kNoDay when it is none.
int64_t DayNumber(int year, int month, int day) {
  SYSTEMTIME time = {};
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  FILETIME fileTime;
  // SystemTimeToFileTime fails for a date the calendar lacks, such as month 13 or day 31 of a
  // 30-day month; the epoch day gives 0 and the next day 1.
  if (year < 1601 || year > 9999 || !SystemTimeToFileTime(&time, &fileTime)) return kNoDay;
  return static_cast<int64_t>(platform::FileTimeToUint64(fileTime) / kFileTimeUnitsPerDay);
}

// The day number of a "yyyy-mm-dd" text: ten characters, digits and two
// dashes; kNoDay for anything else or a date the calendar does not have.
int64_t DayNumberOfText(const char* text) {
  if (std::strlen(text) != 10 || text[4] != '-' || text[7] != '-') return kNoDay;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return kNoDay;
  auto number = [text](int at, int digits) {
    int value = 0;
    for (int i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
  };
  return DayNumber(number(0, 4), number(5, 2), number(8, 2));
}

// The process's local date as a day number.
int64_t Today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return DayNumber(now.wYear, now.wMonth, now.wDay);
}

bool IsRecent(int64_t day, int64_t today) {
  return day != kNoDay && today != kNoDay && day >= today - 1 && day <= today + 1;
}

bool IsPast(uint64_t now, uint64_t since, uint64_t span) {
  // The gap is taken unsigned and read as signed, so a since later than now is never past: now
  // 1,000 and since 1,500 give -500.
  return static_cast<int64_t>(now - since) >= static_cast<int64_t>(span);
}

}  // namespace

CDrivingAreaCache* GetDrivingAreaCache() { return CDrivingAreaCache::GetInstance(); }

CDrivingAreaCache::CDrivingAreaCache() { CreateDrivingAreaPool(POOL_SIZE); }

CDrivingAreaCache::~CDrivingAreaCache() {
  {
    xAutoLock guard(&m_lock);
    for (auto& entry : m_areas) FreeDrivingArea(entry.second.area);
    m_areas.clear();
  }
  DestroyDrivingAreaPool();
}

bool CDrivingAreaCache::AddPoint(const char* device, const char* day, double lng, double lat,
                                 const char* datetime, float speed, tagDrivingArea* area,
                                 bool* writable) {
  if (device == nullptr || day == nullptr || area == nullptr) return false;
  bool unused;
  // Pointing a null writable at a local spares every later write a check.
  if (writable == nullptr) writable = &unused;
  tagDevKey key;
  // The key joins the device and day texts; a key CopyDevKey refuses ends the call with false and
  // *area untouched.
  if (!CopyDevKey(&key, (std::string(device) + day).c_str())) return false;
  const uint64_t now = GetMonotonicMs();
  int64_t dayNumber;
  Lookup lookup;
  {
    xAutoLock guard(&m_lock);
    SweepLocked(now);
    auto found = m_areas.find(key);
    if (found != m_areas.end()) {
      found->second.area->Extend(lng, lat, datetime, speed);
      found->second.touchedMs = now;
      *area = *found->second.area;
      *writable = true;
      return true;
    }
    dayNumber = DayNumberOfText(day);
    tagDevKey deviceKey;
    CopyDevKey(&deviceKey, device);  // shorter than the key that fitted
    // Day parsing and the window count happen under the lock; the database query in SeedArea runs
    // after the lock is released.
    lookup = MayFind(deviceKey, dayNumber, Today(), now);
  }
  // REFUSED arises only for days before yesterday, once the device's window has used up its finds.
  if (lookup == Lookup::REFUSED) {
    // The area of the point alone, not kept: a later point of the day looks
    // the stored area up once the device's window allows it.
    area->Reset();
    area->Extend(lng, lat, datetime, speed);
    *writable = false;
    return true;
  }

  tagDrivingArea* seeded = SeedArea(device, day, lookup == Lookup::LOOK);
  seeded->Extend(lng, lat, datetime, speed);

  xAutoLock guard(&m_lock);
  // A missing key inserts an Entry with a null area, which shows that this thread stores first.
  Entry& stored = m_areas[key];
  if (stored.area == nullptr) {
    stored = Entry{seeded, now, dayNumber};
  } else {
    // Another thread stored this device's area meanwhile: the point joins
    // that area, so that neither thread's point is lost.
    FreeDrivingArea(seeded);
    stored.area->Extend(lng, lat, datetime, speed);
    stored.touchedMs = now;
  }
  *area = *stored.area;
  *writable = true;
  return true;
}

CDrivingAreaCache::Lookup CDrivingAreaCache::MayFind(const tagDevKey& device, int64_t day,
                                                     int64_t today, uint64_t now) {
  // With today as day N: N+2 or an unparsable day is never looked up, N-1 to N+1 always are, and
  // N-2 or earlier counts against the device's window.
  if (day == kNoDay || today == kNoDay || day > today + 1) return Lookup::NEVER;
  if (day >= today - 1) return Lookup::LOOK;
  FindWindow& window = m_findWindows[device];
  // An unused or expired window restarts at now with no finds; inside it, the find after
  // MAX_FINDS_PER_DEVICE is refused until the window expires.
  if (window.finds == 0 || IsPast(now, window.startMs, FIND_WINDOW_MS)) {
    window.startMs = now;
    window.finds = 0;
  }
  if (window.finds >= MAX_FINDS_PER_DEVICE) return Lookup::REFUSED;
  ++window.finds;
  return Lookup::LOOK;
}

tagDrivingArea* CDrivingAreaCache::SeedArea(const char* device, const char* day, bool find) {
  tagDrivingArea* area = nullptr;
  if (find) {
    // The device as the last-position writers store it.
    const std::string utf8Device = StoredTextToUtf8(device);
    std::string utf8Day;
    AnsiToUtf8(utf8Day, day);
    bson_t* query = BCON_NEW("devIDNO", BCON_UTF8(utf8Device.c_str()), "date",
                             BCON_UTF8(utf8Day.c_str()));
    bson_t* fields = BCON_NEW("region", BCON_INT32(1));
    // area stays null without a client, a collection, a document or non-zero bounds, and a fresh
    // empty area follows.
    LoadLastRegion("vehicle", "drivinglastroute", query, fields, &area);
    bson_destroy(query);
    bson_destroy(fields);
  }
  if (area == nullptr) {
    area = AllocDrivingArea();
    area->Reset();
  }
  return area;
}

void CDrivingAreaCache::SweepLocked(uint64_t now) {
  if (m_swept && !IsPast(now, m_lastSweepMs, SWEEP_MS)) return;
  m_swept = true;
  m_lastSweepMs = now;
  const int64_t today = Today();
  for (auto entry = m_areas.begin(); entry != m_areas.end();) {
    // Areas of yesterday, today and tomorrow stay however idle they are; others go once untouched
    // for more than AREA_IDLE_MS, which the +1 makes strict.
    if (!IsRecent(entry->second.day, today) &&
        IsPast(now, entry->second.touchedMs, AREA_IDLE_MS + 1)) {
      FreeDrivingArea(entry->second.area);
      entry = m_areas.erase(entry);
    } else {
      ++entry;
    }
  }
  for (auto window = m_findWindows.begin(); window != m_findWindows.end();) {
    if (IsPast(now, window->second.startMs, FIND_WINDOW_MS)) {
      window = m_findWindows.erase(window);
    } else {
      ++window;
    }
  }
}

size_t CDrivingAreaCache::GetAreaCount() {
  xAutoLock guard(&m_lock);
  return m_areas.size();
}

void CDrivingAreaCache::LoadLastRegion(const char* database, const char* collection,
                                       const bson_t* query, const bson_t* fields,
                                       tagDrivingArea** area) {
  if (area == nullptr) return;
  *area = nullptr;
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client == nullptr) return;
  mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
  if (coll != nullptr) {
    mongoc_cursor_t* cursor = nullptr;
    manager->Find(coll, query, fields, &cursor);
    const bson_t* document = nullptr;
    if (cursor != nullptr && mongoc_cursor_next(cursor, &document)) {
      double bounds[4] = {0, 0, 0, 0};
      bson_iter_t region;
      if (bson_iter_init_find(&region, document, "region") &&
          !ReadBounds(&region, false, bounds))
        ReadBounds(&region, true, bounds);
      // All-zero bounds count as no stored region, so nothing is allocated.
      if (bounds[0] != 0 || bounds[1] != 0 || bounds[2] != 0 || bounds[3] != 0) {
        *area = AllocDrivingArea();
        (*area)->SetRegion(bounds[0], bounds[1], bounds[2], bounds[3], "", 0, 0, 0);
      }
    }
    if (cursor != nullptr) mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
  }
  manager->FreeAClient(client);
}
