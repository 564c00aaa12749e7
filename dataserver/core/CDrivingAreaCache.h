// The bounding box of each device's positions per day ("region" of the
// last-route documents). The first point of a device and day seeds the area
// from that day's stored "vehicle"."drivinglastroute" document when one
// exists (after a restart, for instance). Areas are keyed by the device
// number directly followed by the day text.
//
// What the cache holds is bounded: areas of yesterday, today and tomorrow
// (by the process's local date) stay, so a device with a sound clock has at
// most three; the area of any other day (a blind-area upload of an older
// day, or a device whose clock is wrong) is dropped once no point has
// extended it for AREA_IDLE_MS, a sweep of AddPoint looking every SWEEP_MS.
// A point of a dropped area's day seeds it again from the stored document.
// The stored document is looked up synchronously, so the lookups a device
// with a wrong clock can cause are bounded too: a day that is no calendar
// date, or lies after tomorrow, is never looked up (no sound clock gives
// one), and a device gets at most MAX_FINDS_PER_DEVICE lookups of days before
// yesterday per FIND_WINDOW_MS. Beyond that a point of a day the cache does
// not hold gives the area of that point alone, which is neither kept nor to
// be written (AddPoint says so): its region would replace the stored one and
// forget what that held. A later point of the day looks the stored area up
// once the device's window allows it.
//
// Thread-safe: the map is guarded by the cache's lock; the database read of
// a first point happens outside it. AddPoint hands out a copy of the area,
// taken under the lock.
// One global instance reached through GetDrivingAreaCache.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "dataserver/core/DevKey.h"
#include "dataserver/core/tagDrivingArea.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CDrivingAreaCache : public xSingleInstance<CDrivingAreaCache> {
 public:
  static constexpr uint32_t POOL_SIZE = 200;
  // An area of another day than yesterday, today or tomorrow that no point
  // has extended for this long is dropped (a blind-area upload of one day
  // keeps extending its area while it lasts).
  static constexpr uint64_t AREA_IDLE_MS = 30 * 60 * 1000;
  // How often AddPoint looks for areas to drop.
  static constexpr uint64_t SWEEP_MS = 60 * 1000;
  // Lookups of days before yesterday per device and window.
  static constexpr uint32_t MAX_FINDS_PER_DEVICE = 32;
  static constexpr uint64_t FIND_WINDOW_MS = 10 * 60 * 1000;

  // Creates the area pool.
  CDrivingAreaCache();
  // Gives the areas back and destroys the pool.
  virtual ~CDrivingAreaCache();

  CDrivingAreaCache(const CDrivingAreaCache&) = delete;
  CDrivingAreaCache& operator=(const CDrivingAreaCache&) = delete;

  // Extends the device's area of the day (a "yyyy-mm-dd" text) by the point
  // and copies the area, as it stands after the point, to *area. False
  // (*area untouched) only when device and day together have 64 bytes or
  // more. *writable (when given) is false for the area of the point alone
  // that a device whose lookups are used up gets: the caller then leaves the
  // day's stored region (and last position) alone.
  bool AddPoint(const char* device, const char* day, double lng, double lat, const char* datetime,
                float speed, tagDrivingArea* area, bool* writable = nullptr);
  // The "region" of the first document that the query finds, as a new area
  // in *area (bounds set, datetime empty, speed 0, last point (0, 0)); null
  // when there is none, when all four bounds are 0 or when no client can be
  // had. "region" is read as a sub-document with the doubles "minlng",
  // "maxlng", "minlat", "maxlat", or else as an array of four doubles in
  // that order.
  virtual void LoadLastRegion(const char* database, const char* collection, const bson_t* query,
                              const bson_t* fields, tagDrivingArea** area);

  // Number of areas held.
  size_t GetAreaCount();

 private:
  struct Entry {
    tagDrivingArea* area;
    uint64_t touchedMs;  // GetMonotonicMs of the last point
    int64_t day;         // day number of the key's day, INT64_MIN when it is no date
  };
  enum class Lookup { LOOK, NEVER, REFUSED };
  struct FindWindow {
    uint64_t startMs;
    uint32_t finds;
  };

  // LOOK when the device may look up the stored area of the day (counted),
  // NEVER for a day that is never looked up, REFUSED when the device's
  // lookups of the window are used up.
  Lookup MayFind(const tagDevKey& device, int64_t day, int64_t today, uint64_t now);
  // The stored area of the device's day, or a fresh one, extended by the
  // point.
  tagDrivingArea* SeedArea(const char* device, const char* day, bool find);
  // Drops idle areas and ended find windows once per SWEEP_MS; lock held.
  void SweepLocked(uint64_t now);

  xCriticalSection m_lock;
  std::map<tagDevKey, Entry, DevKeyLess> m_areas;
  std::map<tagDevKey, FindWindow, DevKeyLess> m_findWindows;
  uint64_t m_lastSweepMs = 0;
  bool m_swept = false;
};

CDrivingAreaCache* GetDrivingAreaCache();
