/*
 * Turns raw JT/T 808 location words into a decoded position, walks the id-length-data items after
 * a fixed part, formats a position's GNSS time, and reads a batch item with its console line. Only
 * DecodeJT808Location touches shared state, through the registration cache lookup.
 */
#include "dataserver/core/JT808Decoding.h"

#include <cstdio>
#include <string>

#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/TextTimeConversions.h"

void WalkJT808ExtraItems(const uint8_t* data, uint32_t length, uint32_t start,
                         tagJT808ExtraInfo* extra, tagJT808ExtraIdList* ids,
                         JT808ExtraItemFn apply) {
  if (ids != nullptr) ids->count = 0;
  if (data == nullptr) return;
  uint32_t position = start;
  // More than two bytes must remain, so with length 30 and position 28 the walk stops, even if a
  // zero-length item sits there.
  while (position < length && length - position > 2) {
    const uint8_t id = data[position];
    if (ids != nullptr && ids->count < tagJT808ExtraIdList::CAPACITY) ids->ids[ids->count++] = id;
    const uint32_t itemLength = data[position + 1];
    // For example, 10 bytes left and an item length of 9 needs 11 bytes, so the walk ends with
    // that id already listed.
    if (itemLength > length - position - 2) break;
    if (apply != nullptr) apply(id, extra, data + position + 2, itemLength);
    position += 2 + itemLength;
  }
}

void DecodeJT808Location(const tagJT808Location& location, const char* device,
                         tagJT808Position* position) {
  *position = tagJT808Position();
  position->alarm = location.alarm;
  position->status = location.status;
  // The words are millionths of a degree: 22543210 gives 22.54321.
  position->latitude = location.latitude / 1000000.0;
  if (location.status & tagJT808Location::STATUS_SOUTH) position->latitude = -position->latitude;
  position->longitude = location.longitude / 1000000.0;
  if (location.status & tagJT808Location::STATUS_WEST) position->longitude = -position->longitude;
  position->altitude = location.altitude;
  // The speed word is in tenths of km/h: 605 gives 60.5.
  position->speed = static_cast<float>(location.speed / 10.0);
  position->direction = location.direction;
  BcdTimeToFields(location.time, &position->time);
  position->batch = 1;
  if (const tagJT808DevRegister* registration = GetJT808DevRegisterCache()->Get(device)) {
    SafeCopy30(position->plateNumber, registration->GetPlateNumber().c_str());
    position->plateColor = registration->GetPlateColor();
  }
}

void FormatJT808PositionTime(const tagJT808Position& position, char* text, size_t size) {
  const SYSTEMTIME& t = position.time;
  std::snprintf(text, size, "%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
}

void FormatJT808PositionDate(const tagJT808Position& position, char* text, size_t size) {
  const SYSTEMTIME& t = position.time;
  std::snprintf(text, size, "%04d-%02d-%02d", t.wYear, t.wMonth, t.wDay);
}

bool ReadBatchLocation(const char* who, const uint8_t* item, uint32_t length,
                       tagJT808Location* location) {
  // Read refuses an item shorter than the fixed location part, and the caller then drops the item.
  if (!location->Read(item, length)) {
    ConsolePrintf("%s, location item of %u bytes is shorter than %u bytes, dropped.\n", who, length,
                  static_cast<unsigned>(tagJT808Location::SIZE));
    return false;
  }
  char time[BCD_TIME_TEXT_SIZE];
  BcdTimeToString(location->time, time);
  ConsolePrintf("时间 = %s, 经度 = %u, 纬度 = %u\n", time, location->longitude, location->latitude);
  return true;
}
