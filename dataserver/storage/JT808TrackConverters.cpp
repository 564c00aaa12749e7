// JT/T 808 and taxi positions into track records for the writer; stateless,
// safe from any thread.
#include "dataserver/storage/JT808TrackConverters.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CDevPlateInfo.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/JT808Decoding.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagJT808Location.h"
#include "dataserver/core/tagJT808Position.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/SqlDataAttr.h"
#include "dataserver/storage/SqliteManager.h"

namespace {

// Area type of each slot; slot i stands for bit i of the area state word.
const uint32_t kSlotAreaTypes[10] = {27, 28, 29, 31, 30, 32, 33, 34, 114, 115};

// Copies at most `size` - 1 bytes of UTF-8 into the zero-filled field, never
// cutting a character in two.
void CopyUtf8(uint8_t* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  size_t length = text.size() < size - 1 ? text.size() : size - 1;
  // Back off over continuation bytes of a character that does not fit.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
}

// The items every JT/T 808 and taxi position record carries after the
// plate, in their stored order, then its additional items.
void AddPositionItems(SqlData* record, const char* devIDNO, const tagJT808Position& position,
                      uint8_t batch, const uint8_t* extra, uint32_t extraLength) {
  AddU8Item(record, SDATTR_PLATE_COLOR, position.plateColor);
  AddU32Item(record, SDATTR_STATUS, position.status);
  AddU32Item(record, SDATTR_ALARM, position.alarm);
  AddU32Item(record, SDATTR_PARKING_TIME, position.parkingTime);
  AddU8Item(record, SDATTR_PLAT_ALARM_FLAG, position.marker);
  AddU8Item(record, SDATTR_BATCH, batch);
  uint8_t slots[AREA_SLOTS_SIZE];
  FillAreaSlots(slots, devIDNO);
  record->AddItem(SDATTR_AREA_SLOTS, AREA_SLOTS_SIZE, slots);
  AddExtraInfoItems(extra, extraLength, record);
}

// Whole units of a value that comes from a device, truncated toward zero;
// values beyond the field are held at its ends, and what is no number at
// all counts as 0.
template <typename Int>
Int Truncate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

int StoreRecord(const char* devIDNO, const uint8_t* record, uint32_t length, uint16_t type) {
  if (SqlData* data = MakeGpsSqlData(devIDNO, record, length, type))
    xSingleInstance<SqliteManager>::GetInstance()->Push(data);
  return 1;
}

}  // namespace

bool SetTrackRecordDevice(tagSqlDataHeader& header, const char* devIDNO) {
  if (header.SetDevIDNO(devIDNO)) return true;
  // Cutting the number would file the record under another device.
  ConsolePrintf(
      "Track record of devIDNO %.39s... dropped: the number is longer than %u "
      "characters.\n",
      devIDNO != nullptr ? devIDNO : "",
      static_cast<unsigned>(tagSqlDataHeader::MAX_DEVIDNO_LENGTH));
  return false;
}

void AddU8Item(SqlData* record, uint16_t id, uint8_t value) { record->AddItem(id, 1, &value); }

void AddU32Item(SqlData* record, uint16_t id, uint32_t value) {
  uint8_t bytes[4];
  WriteLE32(bytes, value);
  record->AddItem(id, sizeof(bytes), bytes);
}

int32_t DegreesToMicro(double degrees) { return Truncate<int32_t>(degrees * 1000000.0); }

SqlData* MakeJT808SqlDataHeader(const char* devIDNO, const tagJT808Position& position,
                                uint16_t type) {
  tagSqlDataHeader header;
  if (!SetTrackRecordDevice(header, devIDNO)) return nullptr;
  header.type = type;
  header.lat = DegreesToMicro(position.latitude);
  header.lng = DegreesToMicro(position.longitude);
  header.altitude = position.altitude;
  header.speed = Truncate<uint16_t>(position.speed);
  header.direction = position.direction;
  const SYSTEMTIME& t = position.time;
  header.gpsTime = ((t.wYear - 2000u) & 0x3F) | ((t.wMonth & 0xFu) << 6) |
                   ((t.wDay & 0x1Fu) << 10) | ((t.wHour & 0x1Fu) << 15) |
                   ((t.wMinute & 0x3Fu) << 20) | (static_cast<uint32_t>(t.wSecond) << 26);

  SqlData* record = GetSqlDataPool()->Get();
  record->Reset();
  record->SetHeader(header);
  std::string plate;
  AnsiToUtf8(plate, position.plateNumber);
  uint8_t field[PLATE_ITEM_SIZE];
  CopyUtf8(field, sizeof(field), plate);
  record->AddItem(SDATTR_PLATE_NO, PLATE_ITEM_SIZE, field);
  return record;
}

SqlData* MakeGpsSqlData(const char* devIDNO, const uint8_t* record, uint32_t length,
                        uint16_t type) {
  tagJT808Position position;
  if (!position.Read(record, length)) {
    ConsolePrintf(
        "MakeGpsSqlData, position record of %u bytes is shorter than %u bytes, dropped.\n", length,
        static_cast<unsigned>(tagJT808Position::SIZE));
    return nullptr;
  }
  SqlData* data = MakeJT808SqlDataHeader(devIDNO, position, type);
  if (data == nullptr) return nullptr;
  AddPositionItems(data, devIDNO, position, static_cast<uint8_t>(position.batch),
                   record + tagJT808Position::ITEMS_OFFSET,
                   length - static_cast<uint32_t>(tagJT808Position::ITEMS_OFFSET));
  // The positioning bit: bit 1 of a JT/T 808 status word, bit 0 of a taxi terminal's.
  const uint32_t validBit = type == SDTYPE_TAXI_GPS ? 0 : 1;
  data->gnssValid = static_cast<uint8_t>((position.status >> validBit) & 1);
  return data;
}

int StoreJT808RecordToSqlite(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                             const uint8_t* record, uint32_t length) {
  return StoreRecord(devIDNO, record, length, SDTYPE_JT808_GPS);
}

int StoreTaxiGpsToSqlite(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                         const uint8_t* record, uint32_t length) {
  return StoreRecord(devIDNO, record, length, SDTYPE_TAXI_GPS);
}

int StoreJT808GpsToSqlite(const char* devIDNO, const uint8_t* item, uint32_t length) {
  if (devIDNO == nullptr) return 1;
  tagJT808Location location;
  if (!ReadBatchLocation("StoreJT808GpsToSqlite", item, length, &location)) return 1;

  tagJT808Position position;
  DecodeJT808Location(location, devIDNO, &position);
  // Plate and colour from the device list; marker, parking time and batch
  // flag of the position stay 0 (item 273 says "batch" on its own).
  const tagDevPlateInfo plate = xSingleInstance<CDevPlateInfo>::GetInstance()->GetPlate(devIDNO);
  std::memset(position.plateNumber, 0, sizeof(position.plateNumber));
  SafeCopy30(position.plateNumber, plate.plateNumber);
  position.plateColor = plate.plateColor;
  position.batch = 0;

  SqlData* data = MakeJT808SqlDataHeader(devIDNO, position, SDTYPE_JT808_GPS);
  if (data == nullptr) return 1;
  AddPositionItems(data, devIDNO, position, 1, item + tagJT808Location::ITEMS_OFFSET,
                   length - static_cast<uint32_t>(tagJT808Location::ITEMS_OFFSET));
  data->gnssValid = static_cast<uint8_t>((position.status >> 1) & 1);
  xSingleInstance<SqliteManager>::GetInstance()->Push(data);
  return 1;
}

int FillAreaSlots(uint8_t* slots, const char* devIDNO) {
  std::memset(slots, 0, AREA_SLOTS_SIZE);
  CFenceAlarmCache* cache = GetFenceAlarmCache();
  CDevFenceAlarm* device = cache->GetDevice(devIDNO);
  const uint32_t state = device != nullptr ? device->GetState() : 0;
  if (state == 0) return 0;
  for (uint32_t slot = 0; slot < 10; ++slot) {
    if ((state & (1u << slot)) == 0) continue;
    tagFenceAlarmInfo info;
    if (!cache->GetAlarmInfo(devIDNO, kSlotAreaTypes[slot], &info)) continue;
    WriteLE32(slots + slot * 8, info.markerType);
    WriteLE32(slots + slot * 8 + 4, kSlotAreaTypes[slot]);
  }
  return 1;
}

void AddExtraInfoItems(const uint8_t* items, uint32_t length, SqlData* record) {
  if (items == nullptr) return;
  uint32_t position = 0;
  while (length - position >= 2) {
    const uint8_t id = items[position];
    const uint8_t itemLength = items[position + 1];
    if (itemLength > length - position - 2) break;
    record->AddItem(id, itemLength, items + position + 2);
    position += 2 + itemLength;
  }
}
