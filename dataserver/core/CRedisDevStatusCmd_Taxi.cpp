// CRedisDevStatusCmd's taxi processors: taxi position records replayed from
// the gps cache files (the taxi form of the "vehicle"."drivingroute"
// document or a track record of the day files, and the taxi form of the
// "drivinglastroute" last position), the taxi alarm and status fields that
// the taxi record writers share, and the handler of the gateway's device
// parameter message ("devicesetting"."parammeterset").
// Stateless: any thread; the caches and writers they call lock themselves.
#include <bson/bson.h>

#include <cstdio>
#include <string>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagDrivingArea.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "dataserver/core/tagJT808ExtraInfo.h"
#include "dataserver/core/tagJT808Position.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "framework/xDateTime.h"

namespace {

// The one device parameter taken: the maximum continuous driving time.
constexpr uint32_t PARAM_MAX_CONTINUOUS_DRIVING_TIME = 0x57;
// Parameter item head: 32-bit id, 8-bit value length.
constexpr uint32_t PARAM_HEAD_SIZE = 5;

// The taxi status flags in their stored order, with their status bits.
struct TaxiFlag {
  // Field name written into the taxiStatus document.
  const char* key;
  // Bit index in the status word; the flag's stored value is (statusWord >> bit) & 1.
  uint32_t bit;
};
// The order matters: AppendTaxiStatusFlags takes the first count entries, so a count below 12
// drops flags from the end, faceMatch first.
constexpr TaxiFlag kTaxiFlags[12] = {
    {"accOn", 8},           {"gnssValid", 0},       {"inService", 3},    {"latLngEncrypted", 5},
    {"fuelNormal", 10},     {"electricNormal", 11}, {"doorLocked", 12},  {"vehicleLocked", 13},
    {"operationLimit", 14}, {"vehicleWeight", 9},   {"vehicleOrder", 4}, {"faceMatch", 19},
};

// Keeps the bit pattern for a 32-bit BSON field, so a value of 0x80000000 or more is stored as a
// negative number.
int32_t AsInt32(uint32_t value) { return static_cast<int32_t>(value); }

// Chooses the path in ProcTaxiGpsData; with no server config it is false, so records go to the
// SQLite store.
bool MongoTrace() {
  CServerConfig* config = GetServerConfig();
  return config != nullptr && config->GetMongoTrace() != 0;
}

// What both taxi position paths build from one record: the position (its
// marker flag set when the device has a marked area), the decoded additional
// items, the GNSS time text, the plate in UTF-8 and both alarm arrays.
struct TaxiPosition {
  tagJT808Position position;
  tagJT808ExtraInfo extra = {};
  std::string time;
  std::string plate;
  bson_t alarms;
  bson_t platAlarms;

  // Order matters: the additional items must be decoded into extra before AppendTaxiExtraInfo
  // reads their fence and road data, and both arrays must be initialised before anything is
  // appended or the destructor runs. GetMarkerType fills platAlarms and returns the device's
  // marker type; only type 1 raises the marker.
  TaxiPosition(const char* devIDNO, const uint8_t* record, uint32_t length) {
    position.Read(record, length);
    WalkJT808ExtraItems(record, length, tagJT808Position::ITEMS_OFFSET, &extra, nullptr,
                        &CRedisDevStatusCmd::JT808ExtraInfoToHost);
    time = CRedisDevStatusCmd::TaxiTimeText(position);
    bson_init(&alarms);
    bson_init(&platAlarms);
    CRedisDevStatusCmd::AppendTaxiExtraInfo(&alarms, position.alarm, &extra);
    if (CRedisDevStatusCmd::GetMarkerType(&platAlarms, devIDNO) == 1 && position.marker != 1)
      position.marker = 1;
    AnsiToUtf8(plate, position.plateNumber);
  }
  ~TaxiPosition() {
    bson_destroy(&alarms);
    bson_destroy(&platAlarms);
  }
  // Copying is deleted because both bson_t values are held inline and would be destroyed twice.
  TaxiPosition(const TaxiPosition&) = delete;
  TaxiPosition& operator=(const TaxiPosition&) = delete;

  // The GNSS date in the given "%d-%02d-%02d" form.
  std::string Date(const char* format) const {
    char date[32];
    std::snprintf(date, sizeof(date), format, position.time.wYear, position.time.wMonth,
                  position.time.wDay);
    return date;
  }
  // Both counters are stored in tenths: a raw mileage of 12345 gives 1234.5.
  double Mileage() const { return extra.mileage / 10.0; }
  double Fuel() const { return extra.fuel / 10.0; }
};

// The last position of an area-taken position: an invalid one (no fix, or
// both coordinates 0) is replaced by the area's last point.
void WriteLastRoute(CRedisDevStatusCmd* cmd, const char* devIDNO, const TaxiPosition& p,
                    const std::string& date, const tagDrivingArea* area) {
  const tagJT808Position& position = p.position;
  // Bit 0 of the status word is the GNSS fix flag (gnssValid in kTaxiFlags). A point with only one
  // coordinate at 0, such as lng 0 and lat 31.2, still counts as valid.
  const bool valid =
      (position.status & 1) != 0 && !(position.longitude == 0.0 && position.latitude == 0.0);
  bson_t loc;
  bson_init(&loc);
  BSON_APPEND_DOUBLE(&loc, "lng", valid ? position.longitude : area->lastLng);
  BSON_APPEND_DOUBLE(&loc, "lat", valid ? position.latitude : area->lastLat);
  bson_t region;
  bson_init(&region);
  AppendRegionBson(area, &region);
  cmd->ReplaceTaxiLastRoute(devIDNO, p.plate, date.c_str(), p.time.c_str(), position, p.extra,
                            &p.alarms, &p.platAlarms, &loc, &region);
  bson_destroy(&loc);
  bson_destroy(&region);
}

// The taxi form of the "drivingroute" position document.
bson_t* BuildPositionDocument(const char* devIDNO, const TaxiPosition& p) {
  const tagJT808Position& position = p.position;
  const std::string device = StoredTextToUtf8(devIDNO);
  bson_t* document = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()));
  bson_t loc;
  bson_init(&loc);
  BSON_APPEND_DOUBLE(&loc, "lng", position.longitude);
  BSON_APPEND_DOUBLE(&loc, "lat", position.latitude);
  CRedisDevStatusCmd::AppendTaxiPositionFields(document, position, p.plate, &loc, p.Mileage(),
                                               p.Fuel());
  bson_destroy(&loc);
  bson_t status;
  BSON_APPEND_DOCUMENT_BEGIN(document, "taxiStatus", &status);
  // A count of 12 writes every entry of kTaxiFlags.
  CRedisDevStatusCmd::AppendTaxiStatusFlags(&status, position.status, 12);
  BSON_APPEND_INT32(&status, "vehicleE2H", CRedisDevStatusCmd::TaxiVehicleE2H(position.status));
  BSON_APPEND_ARRAY(&status, "alarms", &p.alarms);
  BSON_APPEND_ARRAY(&status, "platAlarms", &p.platAlarms);
  bson_append_document_end(document, &status);
  BSON_APPEND_BOOL(document, "bBatch", position.batch != 0);
  // createtime is the server's time of writing, while datetime, from AppendTaxiPositionFields, is
  // the device's GNSS time.
  const std::string created = xDateTime::FormatA(xDateTime::Now(), "yyyy-mm-dd hh:mi:ss");
  BSON_APPEND_UTF8(document, "createtime", created.c_str());
  return document;
}

}  // namespace

// Always returns 1. Without Mongo tracing, the record only goes to SQLite and the last-route
// document. With tracing, a full position document is built and kept when the area cache takes the
// point or when the record itself is flagged as batch; otherwise it is destroyed.
int CRedisDevStatusCmd::ProcTaxiGpsData(const char* devIDNO, const tagGwPacketHeader* header,
                                        uint32_t msgId, const uint8_t* record, uint32_t length) {
  if (devIDNO == nullptr || record == nullptr || length < tagJT808Position::SIZE) return 1;
  if (!MongoTrace()) {
    StoreTaxiGpsToSqlite(devIDNO, header, msgId, record, length);
    SaveTaxiLastRoute(devIDNO, header, msgId, record, length);
    return 1;
  }
  // A replayed record has no header: backlog 0.
  const bool batch = GetBatchBacklog()->Set(header != nullptr ? header->backlogCount : 0);
  TaxiPosition p(devIDNO, record, length);
  bson_t* document = BuildPositionDocument(devIDNO, p);
  const std::string date = p.Date("%4d-%02d-%02d");
  const tagJT808Position& position = p.position;
  tagDrivingArea area;
  bool writable = true;
  // The speed goes to the area cache here, while SaveTaxiLastRoute passes 0. writable is preset to
  // true, so it stays true if the cache leaves it untouched. It gates only the last-route write,
  // not the position document.
  if (GetDrivingAreaCache()->AddPoint(devIDNO, date.c_str(), position.longitude,
                                      position.latitude, p.time.c_str(), position.speed, &area,
                                      &writable)) {
    // The last position as the SQLite path and the other processors write it.
    if (writable) WriteLastRoute(this, devIDNO, p, date, &area);
    GetVehiclePathData()->Add("vehicle", "drivingroute", document, batch);
  } else if (position.batch != 0) {
    GetVehiclePathData()->Add("vehicle", "drivingroute", document, batch);
  } else {
    bson_destroy(document);
  }
  return 1;
}

// Last-route-only path used when Mongo tracing is off. It parses the record the same way but
// builds no position document. The date is zero-padded ("%04d") where ProcTaxiGpsData pads the
// year with spaces ("%4d"); the two differ only for years below 1000.
int CRedisDevStatusCmd::SaveTaxiLastRoute(const char* devIDNO, const tagGwPacketHeader* header,
                                          uint32_t msgId, const uint8_t* record, uint32_t length) {
  if (devIDNO == nullptr || record == nullptr || length < tagJT808Position::SIZE) return 1;
  TaxiPosition p(devIDNO, record, length);
  const std::string date = p.Date("%04d-%02d-%02d");
  tagDrivingArea area;
  bool writable = true;
  if (GetDrivingAreaCache()->AddPoint(devIDNO, date.c_str(), p.position.longitude,
                                      p.position.latitude, p.time.c_str(), 0.0f, &area,
                                      &writable) &&
      writable)
    WriteLastRoute(this, devIDNO, p, date, &area);
  return 1;
}

// Upsert keyed on device and day, so each device keeps one last-route document per date, and every
// call overwrites its fields through $set; event is always "status".
void CRedisDevStatusCmd::ReplaceTaxiLastRoute(const char* devIDNO, const std::string& plate,
                                              const char* date, const char* datetime,
                                              const tagJT808Position& position,
                                              const tagJT808ExtraInfo& extra, const bson_t* alarms,
                                              const bson_t* platAlarms, const bson_t* loc,
                                              const bson_t* region) {
  const std::string device = StoredTextToUtf8(devIDNO);
  tagMongoUpdate update;
  update.selector = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()), "date", BCON_UTF8(date));
  update.update = bson_new();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.update, "$set", &set);
  BSON_APPEND_UTF8(&set, "event", "status");
  AppendTaxiPositionFields(&set, position, plate, loc, extra.mileage / 10.0, extra.fuel / 10.0);
  BSON_APPEND_INT32(&set, "extStatus", position.marker);
  BSON_APPEND_INT32(&set, "parkingTime", AsInt32(position.parkingTime));
  // Both 32-bit words are stored as 64-bit integers, so bit 31 does not turn them negative as it
  // would in the int32 fields.
  BSON_APPEND_INT64(&set, "statusDWord", position.status);
  BSON_APPEND_INT64(&set, "alarmsDWord", position.alarm);
  bson_t status;
  BSON_APPEND_DOCUMENT_BEGIN(&set, "taxiStatus", &status);
  AppendTaxiStatusFlags(&status, position.status, 12);
  BSON_APPEND_ARRAY(&status, "alarms", alarms);
  BSON_APPEND_ARRAY(&status, "platAlarms", platAlarms);
  bson_append_document_end(&set, &status);
  BSON_APPEND_DOCUMENT(&set, "region", region);
  bson_append_document_end(update.update, &set);
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  // The last argument is the batch backlog's IsOver state at the time of the write.
  GetMongoDocWriter()->Update("vehicle", "drivinglastroute", &update, GetBatchBacklog()->IsOver());
}

// Appends one element per set alarm bit, in ascending bit order, with consecutive array keys.
// Example: flags 0x00300001 set bits 0, 20 and 21, giving "0" {type "0"}, "1" {type "20", data
// with fence fields} and "2" {type "21", data with road fields}. A null extra gives zeros in those
// data fields; a null array writes nothing.
void CRedisDevStatusCmd::AppendTaxiExtraInfo(bson_t* alarms, uint32_t alarmFlags,
                                             const tagJT808ExtraInfo* extra) {
  if (alarms == nullptr) return;
  const tagJT808ExtraInfo none = {};
  const tagJT808ExtraInfo& info = extra != nullptr ? *extra : none;
  uint32_t index = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((alarmFlags & (1u << bit)) == 0) continue;
    // Elements under the array's index keys "0", "1", ...
    char key[16];
    const char* keyText = nullptr;
    // libbson may return a shared string for small indexes instead of writing into key, so
    // keyText, not key, names the element.
    bson_uint32_to_string(index++, &keyText, key, sizeof(key));
    char type[12];
    std::snprintf(type, sizeof(type), "%d", static_cast<int>(bit));
    bson_t element;
    BSON_APPEND_DOCUMENT_BEGIN(alarms, keyText, &element);
    BSON_APPEND_UTF8(&element, "type", type);
    // Only bits 20 and 21 carry data: the fence (area) and road-section items of the additional
    // information.
    if (bit == 20 || bit == 21) {
      bson_t data;
      BSON_APPEND_DOCUMENT_BEGIN(&element, "data", &data);
      if (bit == 20) {
        BSON_APPEND_INT32(&data, "fenceType", info.areaLocationType);
        BSON_APPEND_INT32(&data, "fenceID", AsInt32(info.areaId));
        BSON_APPEND_INT32(&data, "isEntering", info.areaDirection);
      } else {
        BSON_APPEND_INT32(&data, "roadID", AsInt32(info.roadId));
        BSON_APPEND_INT32(&data, "duration", info.roadTime);
        BSON_APPEND_INT32(&data, "isOverTime", info.roadResult);
      }
      bson_append_document_end(&element, &data);
    }
    bson_append_document_end(alarms, &element);
  }
}

// The count is capped at 12, so kTaxiFlags is never read past its end; zero or a negative count
// writes nothing.
void CRedisDevStatusCmd::AppendTaxiStatusFlags(bson_t* status, uint32_t statusWord, int count) {
  for (int i = 0; i < count && i < 12; ++i)
    BSON_APPEND_INT32(status, kTaxiFlags[i].key, AsInt32((statusWord >> kTaxiFlags[i].bit) & 1));
}

// Bit 5 is tested first, so a word with both bits 5 and 6 set gives 1; a word with neither gives
// 0.
int32_t CRedisDevStatusCmd::TaxiVehicleE2H(uint32_t statusWord) {
  if (statusWord & (1u << 5)) return 1;
  if (statusWord & (1u << 6)) return 2;
  return 0;
}

// The year is space-padded to four digits and the other fields are zero-padded to two. The 48-byte
// buffer fits any 16-bit field values, at most 35 characters.
std::string CRedisDevStatusCmd::TaxiTimeText(const tagJT808Position& position) {
  const SYSTEMTIME& t = position.time;
  char text[48];
  std::snprintf(text, sizeof(text), "%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return text;
}

// Shared by the drivingroute document and the last-route $set, so both carry the same field names.
// Mileage and fuel arrive already scaled from tenths.
void CRedisDevStatusCmd::AppendTaxiPositionFields(bson_t* document,
                                                  const tagJT808Position& position,
                                                  const std::string& plate, const bson_t* loc,
                                                  double mileage, double fuel) {
  BSON_APPEND_UTF8(document, "plateIdNo", plate.c_str());
  BSON_APPEND_INT32(document, "plateColor", position.plateColor);
  BSON_APPEND_DOCUMENT(document, "loc", loc);
  BSON_APPEND_INT32(document, "altitude", position.altitude);
  BSON_APPEND_DOUBLE(document, "speed", position.speed);
  BSON_APPEND_INT32(document, "angle", position.direction);
  BSON_APPEND_DOUBLE(document, "mileage", mileage);
  BSON_APPEND_DOUBLE(document, "fuel", fuel);
  BSON_APPEND_UTF8(document, "datetime", TaxiTimeText(position).c_str());
}

// Always returns 1. Walks the parameter list item by item and upserts the value of each 0x57 item
// into the device's 808Param setting, keyed on devIdno. Example: a 9-byte payload of id 0x57,
// length 4 and value bytes 00 00 00 F0 reads 240 at offset 5; the offset then becomes 9 and the
// loop ends.
int CRedisDevStatusCmd::ProcDevParam(const char* devIDNO, const tagGwPacketHeader* header,
                                     uint32_t msgId, const uint8_t* payload, uint32_t length) {
  if (devIDNO == nullptr || payload == nullptr) return 1;
  uint32_t offset = 0;
  // The first test keeps length - 5 from wrapping around for payloads under five bytes, where the
  // loop must not run.
  while (length >= PARAM_HEAD_SIZE && offset <= length - PARAM_HEAD_SIZE) {
    const uint32_t id = ReadBE32(payload + offset);
    const uint32_t valueLength = payload[offset + 4];
    offset += PARAM_HEAD_SIZE;
    // A value that runs past the payload is not consumed: the bytes after
    // the head are read as the next item.
    if (valueLength > length - offset) continue;
    // The value is read as 32 bits whatever its length, but never past the
    // payload: a shorter value at the end writes nothing.
    if (id == PARAM_MAX_CONTINUOUS_DRIVING_TIME && length - offset >= 4) {
      const uint32_t value = ReadBE32(payload + offset);
      tagMongoUpdate update;
      const std::string device = StoredTextToUtf8(devIDNO);
      update.selector = BCON_NEW("devIdno", BCON_UTF8(device.c_str()));
      update.update = BCON_NEW("$set", "{", "808Param", "{", "maxContinousDrivingTime",
                               BCON_INT64(value), "}", "}");
      update.options = BCON_NEW("upsert", BCON_BOOL(true));
      GetMongoDocWriter()->UpdateOne("devicesetting", "parammeterset", &update);
    }
    // Together with the head step, each complete item moves the offset by 5 plus its value length.
    offset += valueLength;
  }
  return 1;
}
