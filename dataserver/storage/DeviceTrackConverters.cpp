// The platform's own positions into track records for the writer;
// stateless, safe from any thread.
#include "dataserver/storage/DeviceTrackConverters.h"

#include <cstring>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/tagDevGpsRecord.h"
#include "dataserver/core/tagDevVehicleInfo.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/SqlDataAttr.h"
#include "dataserver/storage/SqliteManager.h"

SqlData* MakeDeviceGpsSqlData(const char* devIDNO, const tagDevGpsRecord& record,
                              const tagDevVehicleInfo& vehicle, uint16_t type) {
  tagSqlDataHeader header;
  // Returns before taking a record from the pool, so a number that does not fit costs nothing.
  if (!SetTrackRecordDevice(header, devIDNO)) return nullptr;
  header.type = type;
  header.lat = record.GetLatitudeE6();
  header.lng = record.GetLongitudeE6();
  // Only the low 16 bits are kept: an altitude of 0x12345 is stored as 0x2345.
  header.altitude = static_cast<uint16_t>(record.altitude & 0xFFFF);
  header.speed = static_cast<uint16_t>(record.GetSpeed());
  header.direction = static_cast<uint16_t>(record.GetAngle());
  header.gpsTime = record.gnssTime;

  SqlData* data = GetSqlDataPool()->Get();
  // A pooled record may still hold its previous user's items, so it is reset before the header is
  // set.
  data->Reset();
  data->SetHeader(header);

  uint8_t plate[DEVICE_PLATE_ITEM_SIZE] = {};
  // The whole plateNumber field is copied; the rest of the 32-byte item stays zero.
  std::memcpy(plate, vehicle.plateNumber, sizeof(vehicle.plateNumber));
  data->AddItem(SDATTR_PLATE_NO, sizeof(plate), plate);
  const uint8_t colour = static_cast<uint8_t>(vehicle.plateColor);
  data->AddItem(SDATTR_PLATE_COLOR, 1, &colour);
  uint8_t status[16];
  // The four status words go out little-endian, in order, as 16 bytes.
  for (int i = 0; i < 4; ++i) WriteLE32(status + 4 * i, record.status[i]);
  data->AddItem(SDATTR_DEV_STATUS, sizeof(status), status);
  uint8_t word[4];
  WriteLE32(word, static_cast<uint32_t>(record.parkingTime));
  data->AddItem(SDATTR_PARKING_TIME, 4, word);
  WriteLE32(word, record.GetFuel());
  data->AddItem(SDATTR_FUEL, 4, word);
  WriteLE32(word, record.mileage);
  data->AddItem(SDATTR_MILEAGE, 4, word);
  // Bits 9 to 11 of direction form their own item: a direction of 0x0A00 gives (0x0A00 >> 9) & 7 =
  // 5.
  const uint8_t highBits = static_cast<uint8_t>((record.direction >> 9) & 0x7);
  data->AddItem(SDATTR_DIRECTION_HIGH_BITS, 1, &highBits);
  const uint8_t network = static_cast<uint8_t>(record.GetNetworkType());
  data->AddItem(SDATTR_NETWORK_TYPE, 1, &network);
  // Only the low 16 bits of the odometer are stored.
  WriteLE16(word, static_cast<uint16_t>(record.GetOdometer()));
  data->AddItem(SDATTR_ODOMETER, 2, word);
  uint8_t sensors[8];
  for (int i = 0; i < 4; ++i) WriteLE16(sensors + 2 * i, static_cast<uint16_t>(record.sensor[i]));
  data->AddItem(SDATTR_TEMP_SENSORS, sizeof(sensors), sensors);
  WriteLE32(word, record.obd);
  data->AddItem(SDATTR_OBD_RPM, 4, word);
  return data;
}

int StoreDeviceGpsToSqlite(const char* devIDNO, const tagDevGpsRecord& record,
                           const tagDevVehicleInfo& vehicle) {
  SqlData* data = MakeDeviceGpsSqlData(devIDNO, record, vehicle, SDTYPE_DEVICE_GPS);
  // Returns 1 even when the record is dropped, so the caller cannot tell a drop from a push.
  if (data == nullptr) return 1;
  data->gnssValid = (record.status[0] & tagDevGpsRecord::STATUS0_VALID) != 0 ? 1 : 0;
  xSingleInstance<SqliteManager>::GetInstance()->Push(data);
  return 1;
}
