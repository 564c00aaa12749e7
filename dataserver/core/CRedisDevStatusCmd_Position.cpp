// CRedisDevStatusCmd's JT/T 808 position processing: the items of batch
// uploads and the gateway's records of single location reports become
// "vehicle"."drivingroute" documents and last positions (the storage setting
// `Trace` non-zero) or rows of the per-day track files (`Trace` 0).
// Stateless; any channel worker and the gps cache replay call it at once.
#include <bson/bson.h>

#include <string>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "dataserver/core/tagJT808StatusArrays.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "framework/xFileLog.h"

namespace {

// The JT/T 808 form of a "drivingroute" document. Gateway records carry
// three more status flags than batch items.
bson_t* NewJT808RouteDocument(const char* devIDNO, const std::string& plate,
                              const tagJT808Position& position, const tagJT808StatusArrays& arrays,
                              const char* datetime, bool gatewayRecord) {
  // The device id is converted to UTF-8. createtime is the server's local time when the document
  // is built, not the time of the position.
  const std::string device = StoredTextToUtf8(devIDNO);
  const std::string createtime = LocalTimeText();
  bson_t status;
  bson_init(&status);
  // gatewayRecord decides whether the three gateway-only status flags are included.
  arrays.BuildStatus(&status, position.status, gatewayRecord);
  const tagJT808ExtraInfo& extra = arrays.extra;
  bson_t* document = BCON_NEW(
      "devIDNO", BCON_UTF8(device.c_str()), "plateIdNo", BCON_UTF8(plate.c_str()), "plateColor",
      BCON_INT32(position.plateColor), "loc", "{", "lng", BCON_DOUBLE(position.longitude), "lat",
      BCON_DOUBLE(position.latitude), "}", "altitude", BCON_INT32(position.altitude), "speed",
      BCON_DOUBLE(position.speed), "angle", BCON_INT32(position.direction), "mileage",
      BCON_DOUBLE(extra.mileage / 10.0), "fuel", BCON_DOUBLE(extra.fuel / 10.0), "datetime",
      BCON_UTF8(datetime), "odometerReadings", BCON_INT32(extra.recorderSpeed), "engineTemperature",
      BCON_INT32(extra.engineTemperature), "engineVelocity", BCON_INT32(extra.engineSpeed),
      "statusDWord", BCON_INT64(position.status), "alarmsDWord", BCON_INT64(position.alarm),
      "status", BCON_DOCUMENT(&status), "bBatch", BCON_BOOL(position.batch != 0), "createtime",
      BCON_UTF8(createtime.c_str()));
  // BCON_NEW copied the status into the document, so the caller owns only the returned document.
  bson_destroy(&status);
  return document;
}

}  // namespace

bool CRedisDevStatusCmd::TraceToMongo() {
  CServerConfig* config = GetServerConfig();
  // A missing config counts as Trace 0, which sends data to the per-day track files.
  return config != nullptr && config->GetMongoTrace() != 0;
}

int CRedisDevStatusCmd::ProcBatchGpsData(const char* devIDNO, const uint8_t* item,
                                         uint32_t length) {
  // The call is logged before any check, with an empty id when devIDNO is null.
  xSingleInstance<xFileLog>::GetInstance()->Write(
      "CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=%s", devIDNO != nullptr ? devIDNO : "");
  // The track-file path is chosen before the null check, so it receives devIDNO exactly as given.
  if (!TraceToMongo()) return StoreJT808GpsToSqlite(devIDNO, item, length);
  if (devIDNO == nullptr) return 1;
  tagJT808Location location;
  // A batch item that cannot be read is dropped with result 1; the function name is passed on to
  // ReadBatchLocation.
  if (!ReadBatchLocation("CRedisDevStatusCmd::ProcBatchGpsData", item, length, &location)) return 1;
  char datetime[BCD_TIME_TEXT_SIZE];
  // The item's BCD time gives the datetime text.
  BcdTimeToString(location.time, datetime);
  tagJT808Position position;
  DecodeJT808Location(location, devIDNO, &position);
  // Batch items use the location's own ITEMS_OFFSET, leave out the gateway-only flags, and pass
  // false for the batch write mode.
  StoreJT808Position(devIDNO, position, item, length, tagJT808Location::ITEMS_OFFSET, datetime,
                     false, false);
  return 1;
}

int CRedisDevStatusCmd::ProcGpsData(const char* devIDNO, const tagGwPacketHeader* header,
                                    uint32_t msgId, const uint8_t* record, uint32_t length) {
  tagJT808Position position;
  if (devIDNO == nullptr || !position.Read(record, length)) return 1;
  if (!TraceToMongo()) {
    // With Trace 0 the record goes to the track file, and the last route is still written to
    // MongoDB.
    StoreJT808RecordToSqlite(devIDNO, header, msgId, record, length);
    SaveJT808LastRoute(devIDNO, header, msgId, record, length);
    return 1;
  }
  // The header's backlog count updates the shared backlog state and sets the batch mode; without a
  // header the count passed is 0.
  const bool batch = GetBatchBacklog()->Set(header != nullptr ? header->backlogCount : 0);
  char datetime[64];
  FormatJT808PositionTime(position, datetime, sizeof(datetime));
  StoreJT808Position(devIDNO, position, record, length,
                     static_cast<uint32_t>(tagJT808Position::ITEMS_OFFSET), datetime, true, batch);
  return 1;
}

void CRedisDevStatusCmd::StoreJT808Position(const char* devIDNO, tagJT808Position& position,
                                            const uint8_t* data, uint32_t length,
                                            uint32_t itemsOffset, const char* datetime,
                                            bool gatewayRecord, bool batch) {
  // The arrays decode the extra items once, and both the route document and the last route use
  // them.
  tagJT808StatusArrays arrays(devIDNO, position, data, length, itemsOffset);
  std::string plate;
  AnsiToUtf8(plate, position.plateNumber);
  bson_t* document =
      NewJT808RouteDocument(devIDNO, plate, position, arrays, datetime, gatewayRecord);
  if (document == nullptr) return;
  char date[64];
  FormatJT808PositionDate(position, date, sizeof(date));
  tagDrivingArea area;
  bool writable = true;
  // AddPoint folds the point into the device's area for that date and sets writable to say whether
  // the last route may be written.
  const bool hasArea = GetDrivingAreaCache()->AddPoint(
      devIDNO, date, position.longitude, position.latitude, datetime, 0.0f, &area, &writable);
  // Without an area a position is still inserted when it came from a batch.
  if (hasArea || position.batch != 0) {
    // The document passes to the path writer, along with the batch mode taken from the backlog
    // state.
    GetVehiclePathData()->Add("vehicle", "drivingroute", document, batch);
  } else {
    // Otherwise the document is freed here, so neither branch leaves it allocated.
    bson_destroy(document);
  }
  // The last route needs an area as well as writable, so a batch position without an area is
  // inserted but does not move the last position.
  if (hasArea && writable)
    UpdateJT808LastRoute(devIDNO, plate, date, datetime, position, arrays, area);
}
