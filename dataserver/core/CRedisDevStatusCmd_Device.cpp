// CRedisDevStatusCmd's processors of the platform's own protocol: positions
// (replayed from the gps cache files) into "vehicle"."drivingroute" and the
// last position of "vehicle"."drivinglastroute", or the per-day track files;
// alarms into the day's alarm document of "vehicle"."devalarm", with the
// alarm's position when it carries one. Payloads are little-endian and read
// by offset. Stateless; the channel workers and the gps cache replay call it
// at once.
#include <bson/bson.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagDevGpsRecord.h"
#include "dataserver/core/tagDevVehicleInfo.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/DeviceTrackConverters.h"

namespace {

// GW_CMD_DEV_GPS payload: 32 bytes not read, the record, the vehicle block.
constexpr uint32_t GPS_RECORD_OFFSET = 32;
// The 72-byte record starts at 32, so the vehicle block begins at 32 + 72.
constexpr uint32_t GPS_VEHICLE_OFFSET = 104;
// Anything shorter is rejected by ReadDevGpsPayload before a field is read.
constexpr uint32_t GPS_PAYLOAD_SIZE = GPS_VEHICLE_OFFSET + tagDevVehicleInfo::SIZE;  // 142

// GW_CMD_DEV_ALARM payload.
constexpr uint32_t ALARM_RECORD_OFFSET = 68;
// The type and info fields are signed 16-bit little-endian values, and the four parameters are
// signed 32-bit ones.
constexpr uint32_t ALARM_TYPE_OFFSET = 144;   // s16
constexpr uint32_t ALARM_INFO_OFFSET = 146;   // s16
constexpr uint32_t ALARM_PARAM_OFFSET = 148;  // four s32
constexpr uint32_t ALARM_DESC_OFFSET = 164;
// The description field runs from 164 to 748 and need not be NUL-terminated.
constexpr uint32_t ALARM_DESC_SIZE = 584;
constexpr uint32_t ALARM_VEHICLE_OFFSET = 748;
// An alarm needs only the bytes up to the vehicle block; the block adds the 43 more bytes of
// ALARM_POSITION_SIZE that the alarm's position document needs.
constexpr uint32_t ALARM_PAYLOAD_SIZE = ALARM_VEHICLE_OFFSET;  // 748
constexpr uint32_t ALARM_POSITION_SIZE =
    ALARM_VEHICLE_OFFSET + tagDevVehicleInfo::ALARM_SIZE;  // 791

// The texts and coordinates that the documents of one record share.
struct DevPositionTexts {
  // Filled by PackedTimeToText; date keeps only its first ten characters, the key of the per-day
  // documents.
  char datetime[PACKED_TIME_TEXT_SIZE];
  char date[PACKED_TIME_TEXT_SIZE];
  double lng;
  double lat;
  std::string plate;

  DevPositionTexts(const tagDevGpsRecord& record, const tagDevVehicleInfo& vehicle) {
    // The packed fields hold at most two digits each after the year.
    PackedTimeToText(record.gnssTime, datetime);
    std::memcpy(date, datetime, 10);
    date[10] = '\0';
    // Coordinates are stored as millionths of a degree. Example: 113250000 becomes 113.25.
    lng = record.GetLongitudeE6() / 1000000.0;
    lat = record.GetLatitudeE6() / 1000000.0;
    AnsiToUtf8(plate, vehicle.plateNumber);
  }
};

// The own-protocol "drivingroute" document; with an alarm element, its
// alarm form ("platAlarms" inside "zorvStatus").
bson_t* NewDeviceRouteDocument(const char* devIDNO, const DevPositionTexts& texts,
                               const tagDevGpsRecord& record, const tagDevVehicleInfo& vehicle,
                               const bson_t* alarm) {
  // The caller owns the returned document. The temporary status document is destroyed once it has
  // been appended, because BCON_DOCUMENT copies it.
  const std::string device = StoredTextToUtf8(devIDNO);
  const std::string createtime = LocalTimeText();
  bson_t status;
  bson_init(&status);
  for (int i = 0; i < 4; ++i) {
    // Builds the keys status0 to status3 from the digit '0' + i.
    const char key[] = {'s', 't', 'a', 't', 'u', 's', static_cast<char>('0' + i), '\0'};
    BSON_APPEND_INT64(&status, key, record.status[i]);
  }
  // The alarm becomes the single element "0" of a one-element array.
  if (alarm != nullptr) {
    bson_t alarms;
    BSON_APPEND_ARRAY_BEGIN(&status, "platAlarms", &alarms);
    BSON_APPEND_DOCUMENT(&alarms, "0", alarm);
    bson_append_array_end(&status, &alarms);
  }
  // Scales: speed in tenths, mileage in thousandths and fuel in hundredths, each divided into a
  // double. bBatch comes from the record's batch status bit.
  bson_t* document = BCON_NEW(
      "devIDNO", BCON_UTF8(device.c_str()), "plateIdNo", BCON_UTF8(texts.plate.c_str()),
      "plateColor", BCON_INT32(vehicle.plateColor), "loc", "{", "lng", BCON_DOUBLE(texts.lng),
      "lat", BCON_DOUBLE(texts.lat), "}", "altitude", BCON_INT32(record.altitude), "speed",
      BCON_DOUBLE(record.GetSpeed() / 10.0), "angle", BCON_INT32(record.GetAngle()), "mileage",
      BCON_DOUBLE(record.mileage / 1000.0), "fuel", BCON_DOUBLE(record.GetFuel() / 100.0),
      "datetime", BCON_UTF8(texts.datetime), "odometerReadings", BCON_INT32(record.GetOdometer()),
      "obdRpm", BCON_INT32(record.GetObdRpm()), "parkingTime", BCON_INT32(record.parkingTime),
      "networkType", BCON_INT32(record.GetNetworkType()), "zorvStatus", BCON_DOCUMENT(&status),
      "zorvTempSensors", "{", "sensor0", BCON_INT64(record.sensor[0]), "sensor1",
      BCON_INT64(record.sensor[1]), "sensor2", BCON_INT64(record.sensor[2]), "sensor3",
      BCON_INT64(record.sensor[3]), "}", "bBatch",
      BCON_BOOL((record.status[0] & tagDevGpsRecord::STATUS0_BATCH) != 0), "createtime",
      BCON_UTF8(createtime.c_str()));
  bson_destroy(&status);
  return document;
}

// Decodes a GW_CMD_DEV_GPS payload; false, with one console line, when it
// is shorter than the 142 bytes read from it.
bool ReadDevGpsPayload(const uint8_t* payload, uint32_t length, tagDevGpsRecord* record,
                       tagDevVehicleInfo* vehicle) {
  // A null payload is reported as 0 bytes.
  if (payload == nullptr || length < GPS_PAYLOAD_SIZE) {
    ConsolePrintf(
        "CRedisDevStatusCmd::ProcDevGpsData, position payload of %u bytes is shorter "
        "than %u bytes, dropped.\n",
        payload != nullptr ? length : 0, GPS_PAYLOAD_SIZE);
    return false;
  }
  // Each reader is given the bytes left from its offset, not just its own block.
  record->Read(payload + GPS_RECORD_OFFSET, length - GPS_RECORD_OFFSET);
  vehicle->Read(payload + GPS_VEHICLE_OFFSET, length - GPS_VEHICLE_OFFSET);
  return true;
}

// Start alarms come in three ranges (1-34, 41-44, 246-248). Their end alarms are the same types
// plus 50 (51-84, 91-94, 296-298), which is what the keyType computation in ProcDevAlarm relies
// on. Types 17 and 67 are ignored outright.
enum class AlarmClass { kIgnored, kStart, kEnd };

AlarmClass ClassifyAlarm(int type) {
  if (type == 17 || type == 67) return AlarmClass::kIgnored;
  if ((type >= 1 && type <= 34) || (type >= 41 && type <= 44) || (type >= 246 && type <= 248))
    return AlarmClass::kStart;
  if ((type >= 51 && type <= 84) || (type >= 91 && type <= 94) || (type >= 296 && type <= 298))
    return AlarmClass::kEnd;
  return AlarmClass::kIgnored;
}

}  // namespace

int CRedisDevStatusCmd::ProcDevGpsData(const char* devIDNO, const tagGwPacketHeader* header,
                                       uint32_t msgId, const uint8_t* payload, uint32_t length) {
  // Returns 1 even when nothing is stored, so Dispatch still counts the packet as taken.
  if (devIDNO == nullptr || length == 0) return 1;
  tagDevGpsRecord record;
  tagDevVehicleInfo vehicle;
  if (!ReadDevGpsPayload(payload, length, &record, &vehicle)) return 1;
  // With Trace 0 the position goes to the per-day track file, and SaveDevLastRoute decodes the
  // payload again for the last position.
  if (!TraceToMongo()) {
    StoreDeviceGpsToSqlite(devIDNO, record, vehicle);
    return SaveDevLastRoute(devIDNO, header, msgId, payload, length);
  }
  const DevPositionTexts texts(record, vehicle);
  bson_t* document = NewDeviceRouteDocument(devIDNO, texts, record, vehicle, nullptr);
  if (document == nullptr) return 1;
  tagDrivingArea area;
  bool writable = true;
  // AddPoint fills the day's area and says whether a last position may be written.
  const bool hasArea = GetDrivingAreaCache()->AddPoint(devIDNO, texts.date, texts.lng, texts.lat,
                                                       texts.datetime, 0.0f, &area, &writable);
  // Without an area a position is still inserted when it is a batch record.
  if (hasArea || (record.status[0] & tagDevGpsRecord::STATUS0_BATCH) != 0) {
    // This function does not destroy the document after Add; it is handed on to the path writer.
    GetVehiclePathData()->Add("vehicle", "drivingroute", document, true);
  } else {
    bson_destroy(document);
  }
  // The last position needs both an area and the writable flag from AddPoint.
  if (hasArea && writable) UpdateDevLastRoute(devIDNO, record, vehicle, area);
  return 1;
}

int CRedisDevStatusCmd::SaveDevLastRoute(const char* devIDNO, const tagGwPacketHeader* header,
                                         uint32_t msgId, const uint8_t* payload, uint32_t length) {
  if (devIDNO == nullptr || length == 0) return 1;
  tagDevGpsRecord record;
  tagDevVehicleInfo vehicle;
  if (!ReadDevGpsPayload(payload, length, &record, &vehicle)) return 1;
  const DevPositionTexts texts(record, vehicle);
  tagDrivingArea area;
  bool writable = true;
  // The same area update as ProcDevGpsData, but no "drivingroute" document is built.
  if (GetDrivingAreaCache()->AddPoint(devIDNO, texts.date, texts.lng, texts.lat, texts.datetime,
                                      0.0f, &area, &writable) &&
      writable)
    UpdateDevLastRoute(devIDNO, record, vehicle, area);
  return 1;
}

void CRedisDevStatusCmd::UpdateDevLastRoute(const char* devIDNO, const tagDevGpsRecord& record,
                                            const tagDevVehicleInfo& vehicle,
                                            const tagDrivingArea& area) {
  const DevPositionTexts texts(record, vehicle);
  // A position that is not valid stands at the last point of the day's area.
  const bool valid = (record.status[0] & tagDevGpsRecord::STATUS0_VALID) != 0 &&
                     !(texts.lng == 0.0 && texts.lat == 0.0);
  bson_t* loc = BCON_NEW("lng", BCON_DOUBLE(valid ? texts.lng : area.lastLng), "lat",
                         BCON_DOUBLE(valid ? texts.lat : area.lastLat));
  bson_t region;
  bson_init(&region);
  AppendRegionBson(&area, &region);
  ReplaceDevLastRoute(devIDNO, texts.plate.c_str(), texts.date, texts.datetime, record, vehicle,
                      loc, &region);
  // Both documents are destroyed here because BCON_DOCUMENT copied them into the update.
  bson_destroy(&region);
  bson_destroy(loc);
}

int CRedisDevStatusCmd::ReplaceDevLastRoute(const char* devIDNO, const char* plate,
                                            const char* date, const char* datetime,
                                            const tagDevGpsRecord& record,
                                            const tagDevVehicleInfo& vehicle, const bson_t* loc,
                                            const bson_t* region) {
  const std::string device = StoredTextToUtf8(devIDNO);
  tagMongoUpdate update;
  // One document per device and day; upsert creates it the first time.
  update.selector = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()), "date", BCON_UTF8(date));
  update.update =
      BCON_NEW("$set", "{", "event", BCON_UTF8("status"), "plateIdNo", BCON_UTF8(plate),
               "plateColor", BCON_INT32(vehicle.plateColor), "loc", BCON_DOCUMENT(loc), "altitude",
               BCON_INT32(record.altitude), "speed", BCON_DOUBLE(record.GetSpeed() / 10.0), "angle",
               BCON_INT32(record.GetAngle()), "mileage", BCON_DOUBLE(record.mileage / 1000.0),
               "fuel", BCON_DOUBLE(record.GetFuel() / 100.0), "datetime", BCON_UTF8(datetime),
               "odometerReadings", BCON_INT32(record.GetOdometer()), "obdRpm",
               BCON_INT32(record.GetObdRpm()), "extStatus", BCON_INT32(vehicle.extStatus),
               "parkingTime", BCON_INT32(record.parkingTime), "region", BCON_DOCUMENT(region),
               "zorvStatus", "{", "status0", BCON_INT32(static_cast<int32_t>(record.status[0])),
               "status1", BCON_INT32(static_cast<int32_t>(record.status[1])), "status2",
               BCON_INT32(static_cast<int32_t>(record.status[2])), "status3",
               BCON_INT32(static_cast<int32_t>(record.status[3])), "}", "}");
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  GetMongoDocWriter()->Update("vehicle", "drivinglastroute", &update, false);
  return 1;
}

int CRedisDevStatusCmd::ProcDevAlarm(const char* devIDNO, const tagGwPacketHeader* header,
                                     uint32_t msgId, const uint8_t* payload, uint32_t length) {
  // Returns 1 without storing when the alarm fields would lie past the payload.
  if (devIDNO == nullptr || payload == nullptr || length < ALARM_PAYLOAD_SIZE) return 1;
  const int type = static_cast<int16_t>(ReadLE16(payload + ALARM_TYPE_OFFSET));
  int info = static_cast<int16_t>(ReadLE16(payload + ALARM_INFO_OFFSET));
  const AlarmClass alarmClass = ClassifyAlarm(type);
  if (alarmClass == AlarmClass::kIgnored) return 1;
  int32_t params[4];
  for (int i = 0; i < 4; ++i)
    params[i] = static_cast<int32_t>(ReadLE32(payload + ALARM_PARAM_OFFSET + 4 * i));
  // Alarms 10 and 60 carry an id; the end alarm names the info of its start.
  if (type == 60 && info == 2) info = 1;
  if (type == 60 && info == 8) info = 3;
  // Only types 10 and 60 use params[1] as an id; an id of 0 gives the shorter key.
  const uint32_t alarmId = type == 10 || type == 60 ? static_cast<uint32_t>(params[1]) : 0;
  const int keyType = alarmClass == AlarmClass::kEnd ? type - 50 : type;
  // snprintf truncates a key longer than 63 characters instead of overrunning the buffer.
  char key[64];
  if (alarmId != 0) {
    std::snprintf(key, sizeof(key), "alarms.%d_%d_%u", keyType, info, alarmId);
  } else {
    std::snprintf(key, sizeof(key), "alarms.%d_%d", keyType, info);
  }

  tagDevGpsRecord record;
  record.Read(payload + ALARM_RECORD_OFFSET, length - ALARM_RECORD_OFFSET);
  char datetime[PACKED_TIME_TEXT_SIZE];
  PackedTimeToText(record.gnssTime, datetime);
  const std::string date(datetime, 10);

  bson_t alarm;
  bson_init(&alarm);
  tagMongoUpdate update;
  const std::string device = StoredTextToUtf8(devIDNO);
  // The alarm document is keyed by "devIdno" and the day of the alarm's GNSS time.
  update.selector =
      BCON_NEW("devIdno", BCON_UTF8(device.c_str()), "date", BCON_UTF8(date.c_str()));
  if (alarmClass == AlarmClass::kStart) {
    const char* desc = reinterpret_cast<const char*>(payload + ALARM_DESC_OFFSET);
    std::string text;
    // strnlen stops at 584 bytes when the description has no terminator.
    StoredTextToUtf8(text, std::string(desc, strnlen(desc, ALARM_DESC_SIZE)));
    BCON_APPEND(&alarm, "alarmType", BCON_INT32(type), "alarmInfo", BCON_INT32(info), "param0",
                BCON_INT64(params[0]), "param1", BCON_INT64(params[1]), "param2",
                BCON_INT64(params[2]), "param3", BCON_INT64(params[3]), "desc",
                BCON_UTF8(text.c_str()));
    update.update = BCON_NEW("$set", "{", key, BCON_DOCUMENT(&alarm), "}");
  } else {
    // An end alarm removes the field named by its start's key; $unset ignores the empty value.
    update.update = BCON_NEW("$unset", "{", key, BCON_UTF8(""), "}");
  }
  update.options = BCON_NEW("upsert", BCON_BOOL(true));
  GetMongoDocWriter()->Update("vehicle", "devalarm", &update, true);

  tagDevVehicleInfo vehicle;
  // The position document needs the vehicle block and a positionFlag of 1, and it is inserted
  // whatever the Trace setting. For an end alarm the embedded alarm element is empty.
  if (length >= ALARM_POSITION_SIZE &&
      vehicle.Read(payload + ALARM_VEHICLE_OFFSET, length - ALARM_VEHICLE_OFFSET) &&
      vehicle.positionFlag == 1) {
    const DevPositionTexts texts(record, vehicle);
    if (bson_t* document = NewDeviceRouteDocument(devIDNO, texts, record, vehicle, &alarm))
      GetVehiclePathData()->Add("vehicle", "drivingroute", document, true);
  }
  // Destroyed only after NewDeviceRouteDocument has copied it into the position document.
  bson_destroy(&alarm);
  return 1;
}
