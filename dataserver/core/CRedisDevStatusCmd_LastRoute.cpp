// CRedisDevStatusCmd's last positions and online state: the JT/T 808 form of
// the per-device, per-day document of "vehicle"."drivinglastroute" (online
// state, last position, the day's driving area) and the handlers of the
// gateway's online and offline messages. Stateless; the channel workers and
// the gps cache replay call it at once.
#include <bson/bson.h>

#include <cstdio>
#include <string>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagJT808StatusArrays.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "platform/WinTime.h"

int CRedisDevStatusCmd::ProcDevOnline(const char* devIDNO, const tagGwPacketHeader* header,
                                      uint32_t msgId, const uint8_t* payload, uint32_t length) {
  // Without a device id nothing is recorded, and the result is still 1.
  if (devIDNO == nullptr) return 1;
  // A non-empty payload replaces the device's registration in the cache before the online flag is
  // written; an empty payload only updates the flag.
  if (payload != nullptr && length > 0) {
    tagJT808DevRegister* registration = AllocJT808DevRegister();
    registration->Assign(payload, length);
    GetJT808DevRegisterCache()->Set(devIDNO, registration);
  }
  // The caller gets UpdateOnlineState's result, which is 1.
  return UpdateOnlineState(devIDNO, 1);
}

int CRedisDevStatusCmd::ProcDevOffline(const char* devIDNO, const tagGwPacketHeader* header,
                                       uint32_t msgId, const uint8_t* payload, uint32_t length) {
  if (devIDNO == nullptr) return 1;
  return UpdateOnlineState(devIDNO, 0);
}

int CRedisDevStatusCmd::UpdateOnlineState(const char* devIDNO, int32_t state) {
  SYSTEMTIME now;
  // The day key comes from the server's local clock, not from any position, with month and day
  // zero-padded to two digits.
  GetLocalTime(&now);
  char date[64];
  std::snprintf(date, sizeof(date), "%4d-%02d-%02d", now.wYear, now.wMonth, now.wDay);
  tagMongoUpdate update;
  const std::string device = StoredTextToUtf8(devIDNO);
  // The selector includes event "status". ReplaceJT808LastRoute selects by device and date only
  // but sets event to "status", so when their date strings agree, both write one document per
  // device and day.
  update.selector = BCON_NEW("event", BCON_UTF8("status"), "devIDNO", BCON_UTF8(device.c_str()),
                             "date", BCON_UTF8(date));
  // $set touches only onoffline, so a document that already exists keeps its position fields. The
  // upsert creates a new one holding just the selector fields and this flag.
  update.update = BCON_NEW("$set", "{", "onoffline", BCON_INT32(state), "}");
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  GetMongoDocWriter()->UpdateOne("vehicle", "drivinglastroute", &update);
  return 1;
}

int CRedisDevStatusCmd::SaveJT808LastRoute(const char* devIDNO, const tagGwPacketHeader* header,
                                           uint32_t msgId, const uint8_t* record, uint32_t length) {
  tagJT808Position position;
  // A record that cannot be read is dropped, and the result is still 1.
  if (devIDNO == nullptr || !position.Read(record, length)) return 1;
  char datetime[64];
  FormatJT808PositionTime(position, datetime, sizeof(datetime));
  // The items start at ITEMS_OFFSET of the gateway record; the arrays decode them into extra info
  // and the status document.
  tagJT808StatusArrays arrays(devIDNO, position, record, length,
                              static_cast<uint32_t>(tagJT808Position::ITEMS_OFFSET));
  std::string plate;
  AnsiToUtf8(plate, position.plateNumber);
  char date[64];
  FormatJT808PositionDate(position, date, sizeof(date));
  tagDrivingArea area;
  bool writable = true;
  // The point goes into the day's area cache first. The last route is written only when AddPoint
  // succeeds and the cache leaves writable set.
  if (GetDrivingAreaCache()->AddPoint(devIDNO, date, position.longitude, position.latitude,
                                      datetime, 0.0f, &area, &writable) &&
      writable)
    UpdateJT808LastRoute(devIDNO, plate, date, datetime, position, arrays, area);
  return 1;
}

void CRedisDevStatusCmd::UpdateJT808LastRoute(const char* devIDNO, const std::string& plate,
                                              const char* date, const char* datetime,
                                              const tagJT808Position& position,
                                              const tagJT808StatusArrays& arrays,
                                              const tagDrivingArea& area) {
  // A position without a fix stands at the last point of the day's area.
  const bool valid = (position.status & tagJT808Location::STATUS_GNSS_VALID) != 0 &&
                     !(position.longitude == 0.0 && position.latitude == 0.0);
  // A point at 0,0 counts as having no fix even with the GNSS bit set, so it takes area.lastLng
  // and area.lastLat.
  bson_t* loc = BCON_NEW("lng", BCON_DOUBLE(valid ? position.longitude : area.lastLng), "lat",
                         BCON_DOUBLE(valid ? position.latitude : area.lastLat));
  bson_t region;
  // The region document lives on the stack, is filled from the area's bounding box, and is
  // released once ReplaceJT808LastRoute returns.
  bson_init(&region);
  AppendRegionBson(&area, &region);
  ReplaceJT808LastRoute(devIDNO, plate.c_str(), date, datetime, position, arrays, loc, &region);
  bson_destroy(&region);
  bson_destroy(loc);
}

int CRedisDevStatusCmd::ReplaceJT808LastRoute(const char* devIDNO, const char* plate,
                                              const char* date, const char* datetime,
                                              const tagJT808Position& position,
                                              const tagJT808StatusArrays& arrays, const bson_t* loc,
                                              const bson_t* region) {
  bson_t status;
  bson_init(&status);
  // true adds the gateway-only status flags, as gateway records do in NewJT808RouteDocument.
  arrays.BuildStatus(&status, position.status, true);
  const tagJT808ExtraInfo& extra = arrays.extra;
  const std::string device = StoredTextToUtf8(devIDNO);
  tagMongoUpdate update;
  // The selector has no event field, but the $set below adds one, so a document created here also
  // matches UpdateOnlineState's selector.
  update.selector = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()), "date", BCON_UTF8(date));
  // Mileage and fuel are stored in tenths: a raw 12345 becomes 1234.5.
  update.update = BCON_NEW(
      "$set", "{", "event", BCON_UTF8("status"), "plateIdNo", BCON_UTF8(plate), "plateColor",
      BCON_INT32(position.plateColor), "loc", BCON_DOCUMENT(loc), "altitude",
      BCON_INT32(position.altitude), "speed", BCON_DOUBLE(position.speed), "angle",
      BCON_INT32(position.direction), "mileage", BCON_DOUBLE(extra.mileage / 10.0), "fuel",
      BCON_DOUBLE(extra.fuel / 10.0), "datetime", BCON_UTF8(datetime), "odometerReadings",
      BCON_INT32(extra.recorderSpeed), "extStatus", BCON_INT32(position.marker), "parkingTime",
      BCON_INT32(static_cast<int32_t>(position.parkingTime)), "engineTemperature",
      BCON_INT32(extra.engineTemperature), "engineVelocity", BCON_INT32(extra.engineSpeed),
      "statusDWord", BCON_INT64(position.status), "alarmsDWord", BCON_INT64(position.alarm),
      "status", BCON_DOCUMENT(&status), "region", BCON_DOCUMENT(region), "}");
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  // BCON_DOCUMENT copied the status into update.update, so it can be destroyed before the write.
  bson_destroy(&status);
  // Update-many while the gateway reports a backlog above 3500.
  GetMongoDocWriter()->Update("vehicle", "drivinglastroute", &update, GetBatchBacklog()->IsOver());
  return 1;
}
