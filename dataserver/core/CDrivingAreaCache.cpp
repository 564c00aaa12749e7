#include "dataserver/core/CDrivingAreaCache.h"

#include <cstring>
#include <string>

#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "framework/xAutoLock.h"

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
      if (!bson_iter_recurse(region, &field) || !bson_iter_find(&field, kNames[i])) return false;
      child = field;
    }
    if (bson_iter_type(&child) != BSON_TYPE_DOUBLE) return false;
    bounds[i] = bson_iter_double(&child);
  }
  return true;
}

}  // namespace

CDrivingAreaCache* GetDrivingAreaCache() { return CDrivingAreaCache::GetInstance(); }

CDrivingAreaCache::CDrivingAreaCache() { CreateDrivingAreaPool(POOL_SIZE); }

CDrivingAreaCache::~CDrivingAreaCache() {
  {
    xAutoLock guard(&m_lock);
    for (auto& entry : m_areas) FreeDrivingArea(entry.second);
    m_areas.clear();
  }
  DestroyDrivingAreaPool();
}

tagDrivingArea* CDrivingAreaCache::AddPoint(const char* device, const char* day, double lng,
                                            double lat, const char* datetime, float speed) {
  if (device == nullptr || day == nullptr) return nullptr;
  tagDevKey key;
  if (!CopyDevKey(&key, (std::string(device) + day).c_str())) return nullptr;
  {
    xAutoLock guard(&m_lock);
    auto found = m_areas.find(key);
    if (found != m_areas.end()) {
      found->second->Extend(lng, lat, datetime, speed);
      return found->second;
    }
  }

  // The device as the last-position writers store it.
  const std::string utf8Device = StoredTextToUtf8(device);
  std::string utf8Day;
  AnsiToUtf8(utf8Day, day);
  bson_t* query = BCON_NEW("devIDNO", BCON_UTF8(utf8Device.c_str()), "date",
                           BCON_UTF8(utf8Day.c_str()));
  bson_t* fields = BCON_NEW("region", BCON_INT32(1));
  tagDrivingArea* area = nullptr;
  LoadLastRegion("vehicle", "drivinglastroute", query, fields, &area);
  bson_destroy(query);
  bson_destroy(fields);
  if (area == nullptr) {
    area = AllocDrivingArea();
    area->Reset();
  }
  area->Extend(lng, lat, datetime, speed);

  xAutoLock guard(&m_lock);
  tagDrivingArea*& stored = m_areas[key];
  if (stored == nullptr) {
    stored = area;
    return stored;
  }
  // Another thread stored this device's area meanwhile (and may already use
  // it): the point joins that area, so that neither thread's point is lost.
  FreeDrivingArea(area);
  stored->Extend(lng, lat, datetime, speed);
  return stored;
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
