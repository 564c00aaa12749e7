/*
 * Gathers the decoded additional items and the three status arrays of one position. The
 * constructor walks the items into extra and a list of item ids. It then fills alarms from the
 * alarm word and fence data, platAlarms from the device's marker type, and extraInfos with one
 * entry per collected id. BuildStatus copies the status flags and the arrays into a caller's
 * document. The destructor frees the arrays.
 */
#include "dataserver/core/tagJT808StatusArrays.h"

#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/tagJT808ExtraIdList.h"
#include "dataserver/core/tagJT808Position.h"

tagJT808StatusArrays::tagJT808StatusArrays(const char* device, tagJT808Position& position,
                                           const uint8_t* data, uint32_t length,
                                           uint32_t itemsOffset)
    : extra() {
  // All three arrays are initialised before any helper appends to them; the destructor destroys
  // each of them.
  bson_init(&alarms);
  bson_init(&platAlarms);
  bson_init(&extraInfos);
  tagJT808ExtraIdList ids;
  WalkJT808ExtraItems(data, length, itemsOffset, &extra, &ids,
                      &CRedisDevStatusCmd::CopyJT808ExtraInfo);
  CRedisDevStatusCmd::AppendFenceInfo(&alarms, position.alarm, &extra);
  // GetMarkerType receives platAlarms as well; only a return of 1 changes the marker, and any
  // other value leaves it as received.
  if (CRedisDevStatusCmd::GetMarkerType(&platAlarms, device) == 1 && position.marker != 1)
    position.marker = 1;
  for (uint32_t i = 0; i < ids.count; ++i)
    CRedisDevStatusCmd::AppendExtraInfo(&extraInfos, ids.ids[i], &extra);
}

tagJT808StatusArrays::~tagJT808StatusArrays() {
  bson_destroy(&alarms);
  bson_destroy(&platAlarms);
  bson_destroy(&extraInfos);
}

void tagJT808StatusArrays::BuildStatus(bson_t* target, uint32_t status, bool movingFlags) const {
  // bit(n) tests bit n of the status word; for example, status 0x3 makes "accOn" and "gnssValid"
  // true and the rest false.
  auto bit = [status](int n) { return (status & (1u << n)) != 0; };
  BSON_APPEND_BOOL(target, "accOn", bit(0));
  BSON_APPEND_BOOL(target, "gnssValid", bit(1));
  BSON_APPEND_BOOL(target, "inService", bit(4));
  BSON_APPEND_BOOL(target, "latLngEncrypted", bit(5));
  BSON_APPEND_BOOL(target, "fuelNormal", bit(10));
  BSON_APPEND_BOOL(target, "electricNormal", bit(11));
  BSON_APPEND_BOOL(target, "doorLocked", bit(12));
  // Without movingFlags these three keys are left out entirely rather than written as false.
  if (movingFlags) {
    BSON_APPEND_BOOL(target, "running", bit(6));
    BSON_APPEND_BOOL(target, "forwardCollisionWarning", bit(7));
    BSON_APPEND_BOOL(target, "offsetRoadWarning", bit(22));
  }
  // The arrays are appended by copy and stay owned here, so BuildStatus can fill more than one
  // document from the same arrays.
  BSON_APPEND_ARRAY(target, "alarms", &alarms);
  BSON_APPEND_ARRAY(target, "platAlarms", &platAlarms);
  BSON_APPEND_ARRAY(target, "extraInfos", &extraInfos);
}
