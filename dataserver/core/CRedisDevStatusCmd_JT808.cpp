// CRedisDevStatusCmd's JT/T 808 helpers: the additional items of location
// reports, the alarm, marker and extra-info arrays of position documents,
// and the handler of the gateway's fence-information message, which feeds
// the fence-alarm cache that the marker array reads.
#include <bson/bson.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/tagDrivingArea.h"
#include "dataserver/core/tagJT808ExtraInfo.h"
#include "framework/Base64.h"

namespace {

// An item's bytes laid over the N bytes of its fields: a shorter item leaves
// the rest 0, a longer one is cut.
template <size_t N>
struct ItemBytes {
  uint8_t b[N] = {};
  ItemBytes(const uint8_t* data, uint32_t length) {
    // Copies the lesser of length and N bytes into a zeroed buffer. With length 3 and N 4, three
    // bytes are copied and b[3] stays 0. With length 10 and N 4, only four are copied. A null data
    // pointer leaves every byte 0, so a short item such as a 5-byte 0x12 item reads areaDirection
    // as 0.
    if (data != nullptr) std::memcpy(b, data, length < N ? length : N);
  }
};

// Keeps the bits and reads them as signed, so unsigned 32-bit fields fit BCON_INT32; 0xFFFFFFFF
// becomes -1.
int32_t AsInt32(uint32_t value) { return static_cast<int32_t>(value); }

// Appends element to a BSON array under the next index key and destroys it.
void AppendElement(bson_t* array, bson_t* element) {
  // A null element adds nothing, so callers can pass BCON_NEW results, or an unmatched id's null,
  // without checking them.
  if (element == nullptr) return;
  char buffer[16];
  const char* key = nullptr;
  // The key is the number of keys already present, so an array holding elements 0, 1 and 2 gets
  // key "3". Indices stay consecutive while elements are added in order.
  bson_uint32_to_string(bson_count_keys(array), &key, buffer, sizeof(buffer));
  // bson_append_document copies the element's bytes, so the element is destroyed right after and
  // the caller must not use it again.
  bson_append_document(array, key, -1, element);
  bson_destroy(element);
}

// Area type of each bit of the device's area state word.
constexpr uint32_t kMarkerAreaTypes[10] = {27, 28, 29, 31, 30, 32, 33, 34, 114, 115};

// Offsets in a GW_CMD_DEV_FENCE_INFO payload (host order).
constexpr uint32_t FENCE_AREA_TYPE_OFFSET = 88;
constexpr uint32_t FENCE_STATE_OFFSET = 144;
constexpr uint32_t FENCE_SECOND_VALUE_OFFSET = 148;
constexpr uint32_t FENCE_MARKER_TYPE_OFFSET = 160;
// The marker type, at bytes 160..163, is the last field read, so 164 is the least payload length
// ProcFenceInfo accepts.
constexpr uint32_t FENCE_INFO_SIZE = 164;

}  // namespace

void CRedisDevStatusCmd::CopyJT808ExtraInfo(uint8_t id, tagJT808ExtraInfo* extra,
                                            const uint8_t* data, uint32_t length) {
  // A null target makes every id a no-op. A null data pointer is allowed and makes the fields read
  // 0.
  if (extra == nullptr) return;
  switch (id) {
    // Item values are big-endian: the bytes 00 00 30 39 give mileage 12345.
    case 0x01: extra->mileage = ReadBE32(ItemBytes<4>(data, length).b); break;
    case 0x02: extra->fuel = ReadBE16(ItemBytes<2>(data, length).b); break;
    case 0x03: extra->recorderSpeed = ReadBE16(ItemBytes<2>(data, length).b); break;
    case 0x04: extra->eventIdToConfirm = ReadBE16(ItemBytes<2>(data, length).b); break;
    // Tyre data is kept raw, all 30 bytes, and AppendFenceInfo later Base64-encodes it for alarm
    // bit 16.
    case 0x05: std::memcpy(extra->tyreData, ItemBytes<30>(data, length).b, 30); break;
    case 0x06:
      // The cast to int16_t gives the two bytes a sign, so FF FE gives -2.
      extra->compartmentTemperature =
          static_cast<int16_t>(ReadBE16(ItemBytes<2>(data, length).b));
      break;
    case 0x11: {
      ItemBytes<5> item(data, length);
      extra->overspeedLocationType = item.b[0];
      // The area id is read only when the location type is non-zero. With type 0 the id field is
      // not read and overspeedAreaId keeps its earlier value.
      if (item.b[0] != 0) extra->overspeedAreaId = ReadBE32(item.b + 1);
      break;
    }
    case 0x12: {
      ItemBytes<6> item(data, length);
      extra->areaLocationType = item.b[0];
      // Layout: one type byte, a 4-byte id, then one direction byte.
      extra->areaId = ReadBE32(item.b + 1);
      extra->areaDirection = item.b[5];
      break;
    }
    case 0x13: {
      ItemBytes<7> item(data, length);
      // Layout: a 4-byte road id, a 2-byte time, then one result byte.
      extra->roadId = ReadBE32(item.b);
      extra->roadTime = ReadBE16(item.b + 4);
      extra->roadResult = item.b[6];
      break;
    }
    case 0x14: extra->videoAlarms = ReadBE32(ItemBytes<4>(data, length).b); break;
    case 0x15: extra->videoLostChannels = ReadBE32(ItemBytes<4>(data, length).b); break;
    case 0x16: extra->videoCoveredChannels = ReadBE32(ItemBytes<4>(data, length).b); break;
    case 0x17: extra->storageState = ReadBE16(ItemBytes<2>(data, length).b); break;
    case 0x18: {
      ItemBytes<3> item(data, length);
      // The low three bits of drivingBehaviour become the fatigue, phone and smoking flags in
      // AppendExtraInfo.
      extra->drivingBehaviour = ReadBE16(item.b);
      extra->fatigueLevel = item.b[2];
      break;
    }
    case 0x25: extra->extendedVehicleSignal = ReadBE32(ItemBytes<4>(data, length).b); break;
    case 0x2A: extra->ioStatus = ReadBE16(ItemBytes<2>(data, length).b); break;
    case 0x2B: {
      ItemBytes<4> item(data, length);
      extra->ad1 = ReadBE16(item.b);
      extra->ad2 = ReadBE16(item.b + 2);
      break;
    }
    case 0x30: extra->signalStrength = ItemBytes<1>(data, length).b[0]; break;
    case 0x31: extra->satelliteCount = ItemBytes<1>(data, length).b[0]; break;
    case 0x70: extra->markerAlarm = ItemBytes<1>(data, length).b[0]; break;
    case 0xEC: extra->engineTemperature = ReadBE16(ItemBytes<2>(data, length).b); break;
    case 0xEF: extra->engineSpeed = ReadBE16(ItemBytes<2>(data, length).b); break;
    // Ids without a case leave extra unchanged.
    default: break;
  }
}

void CRedisDevStatusCmd::JT808ExtraInfoToHost(uint8_t id, tagJT808ExtraInfo* extra,
                                              const uint8_t* data, uint32_t length) {
  // Only mileage, fuel and the fence and road items 0x11 to 0x13 are copied. Item 0x14 is dropped
  // without output, and any other id is printed and dropped.
  switch (id) {
    case 0x01:
    case 0x02:
    case 0x11:
    case 0x12:
    case 0x13:
      CopyJT808ExtraInfo(id, extra, data, length);
      break;
    case 0x14:
      break;
    default:
      ConsolePrintfBare("附加信息ID = %d\n", static_cast<int>(static_cast<int8_t>(id)));
      break;
  }
}

void CRedisDevStatusCmd::AppendFenceInfo(bson_t* alarms, uint32_t alarmFlags,
                                         const tagJT808ExtraInfo* extra) {
  if (alarms == nullptr) return;
  // With no extra info every field reads 0, so no marker element is added and bit 1 gets fenceType
  // 0 with no fenceID.
  tagJT808ExtraInfo none = {};
  const tagJT808ExtraInfo& info = extra != nullptr ? *extra : none;
  // The marker alarm element comes first and its type is an integer, while the flag elements below
  // use the bit number as a string.
  if (info.markerAlarm == 1) AppendElement(alarms, BCON_NEW("type", BCON_INT32(65)));
  for (uint32_t bit = 0; bit < 32; ++bit) {
    // Each set bit, in ascending order, gives one element. For alarmFlags 0x00100002, bits 1 and
    // 20 give types "1" and "20".
    if ((alarmFlags & (1u << bit)) == 0) continue;
    char type[12];
    // The bit number as text, so bit 22 becomes "22"; 12 bytes hold any int.
    std::snprintf(type, sizeof(type), "%d", static_cast<int>(bit));
    bson_t* element = nullptr;
    // For overspeed (bit 1), fenceID is written only when a location type is present, just as
    // CopyJT808ExtraInfo reads the id of item 0x11 only then.
    if (bit == 1 && info.overspeedLocationType == 0) {
      element = BCON_NEW("type", BCON_UTF8(type), "data", "{", "fenceType",
                         BCON_INT32(info.overspeedLocationType), "}");
    } else if (bit == 1) {
      element = BCON_NEW("type", BCON_UTF8(type), "data", "{", "fenceType",
                         BCON_INT32(info.overspeedLocationType), "fenceID",
                         BCON_INT32(AsInt32(info.overspeedAreaId)), "}");
    } else if (bit == 20 || bit == 21) {
      // Bits 20 and 21 share the area fields decoded from item 0x12.
      element = BCON_NEW("type", BCON_UTF8(type), "data", "{", "fenceType",
                         BCON_INT32(info.areaLocationType), "fenceID",
                         BCON_INT32(AsInt32(info.areaId)), "isEntering",
                         BCON_INT32(info.areaDirection), "}");
    } else if (bit == 22) {
      // Bit 22 takes the road fields decoded from item 0x13.
      element = BCON_NEW("type", BCON_UTF8(type), "data", "{", "roadID",
                         BCON_INT32(AsInt32(info.roadId)), "duration", BCON_INT32(info.roadTime),
                         "isOverTime", BCON_INT32(info.roadResult), "}");
    } else if (bit == 16) {
      // All TYRE_DATA_SIZE bytes are encoded whether or not an 0x05 item arrived; without one they
      // are zeros.
      const std::string tyres = Base64Encode(info.tyreData, tagJT808ExtraInfo::TYRE_DATA_SIZE);
      element = BCON_NEW("type", BCON_UTF8(type), "data", "{", "tireData",
                         BCON_UTF8(tyres.c_str()), "}");
    } else {
      // Any other set bit carries only its type.
      element = BCON_NEW("type", BCON_UTF8(type));
    }
    AppendElement(alarms, element);
  }
}

int CRedisDevStatusCmd::GetMarkerType(bson_t* platAlarms, const char* device) {
  // ProcFenceInfo fills the cache record. A device without a record counts as state 0.
  CDevFenceAlarm* record = GetFenceAlarmCache()->GetDevice(device);
  const uint32_t state = record != nullptr ? record->GetState() : 0;
  // Returns 0 when the state is 0, and 1 otherwise even if nothing is appended.
  if (state == 0) return 0;
  // Only the low 10 bits are examined, bit n mapping to kMarkerAreaTypes[n]. State 0x9 sets bits 0
  // and 3, which give area types 27 and 31.
  for (uint32_t bit = 0; bit < 10; ++bit) {
    if ((state & (1u << bit)) == 0) continue;
    const uint32_t areaType = kMarkerAreaTypes[bit];
    tagFenceAlarmInfo info;
    // An area type with no cached alarm info, or a null array, adds nothing for that bit.
    if (platAlarms == nullptr || !record->GetAlarmInfo(areaType, &info)) continue;
    // Here type is a 64-bit integer, unlike the string types that AppendFenceInfo writes.
    AppendElement(platAlarms, BCON_NEW("type", BCON_INT64(areaType), "markerType",
                                       BCON_INT32(AsInt32(info.markerType))));
  }
  return 1;
}

void CRedisDevStatusCmd::AppendExtraInfo(bson_t* extraInfos, uint8_t id,
                                         const tagJT808ExtraInfo* extra) {
  // Ids outside 4..49 are rejected before the switch, so items such as 0x70, 0xEC and 0xEF never
  // reach this array.
  if (extraInfos == nullptr || extra == nullptr || id < 4 || id > 49) return;
  const tagJT808ExtraInfo& e = *extra;
  bson_t* element = nullptr;
  // infoType is the item id in decimal, so 0x14 gives 20 and 0x2A gives 42.
  switch (id) {
    case 0x04:
      element = BCON_NEW("infoType", BCON_INT32(4), "eventIDToBeConfirmed",
                         BCON_INT32(e.eventIdToConfirm));
      break;
    case 0x06:
      // The signed temperature is written as a double, so -2 becomes -2.0.
      element = BCON_NEW("infoType", BCON_INT32(6), "temperature",
                         BCON_DOUBLE(static_cast<double>(e.compartmentTemperature)));
      break;
    case 0x14:
      element = BCON_NEW("infoType", BCON_INT32(20), "videoAlarms",
                         BCON_INT32(AsInt32(e.videoAlarms)));
      break;
    case 0x15:
      element = BCON_NEW("infoType", BCON_INT32(21), "videoLostChannels",
                         BCON_INT32(AsInt32(e.videoLostChannels)));
      break;
    case 0x16:
      element = BCON_NEW("infoType", BCON_INT32(22), "videoCorveredChannels",
                         BCON_INT32(AsInt32(e.videoCoveredChannels)));
      break;
    case 0x17:
      element = BCON_NEW("infoType", BCON_INT32(23), "storageState", BCON_INT32(e.storageState));
      break;
    case 0x18:
      // Bits 0, 1 and 2 of drivingBehaviour become three booleans; a value of 0x5 gives fatigue
      // and smoking true and phone false.
      element = BCON_NEW("infoType", BCON_INT32(24), "abornormalDrivingBehavior", "{", "fatigue",
                         BCON_BOOL((e.drivingBehaviour & 0x1) != 0), "talkingOnThePhone",
                         BCON_BOOL((e.drivingBehaviour & 0x2) != 0), "smoking",
                         BCON_BOOL((e.drivingBehaviour & 0x4) != 0), "}", "fatigueLevel",
                         BCON_INT32(e.fatigueLevel));
      break;
    case 0x25:
      element = BCON_NEW("infoType", BCON_INT32(37), "extendedVehicleSignal",
                         BCON_INT32(AsInt32(e.extendedVehicleSignal)));
      break;
    case 0x2A:
      element = BCON_NEW("infoType", BCON_INT32(42), "ioStatus", BCON_INT32(e.ioStatus));
      break;
    case 0x2B:
      element = BCON_NEW("infoType", BCON_INT32(43), "ad1", BCON_INT32(e.ad1), "ad2",
                         BCON_INT32(e.ad2));
      break;
    case 0x30:
      element = BCON_NEW("infoType", BCON_INT32(48), "mobileSignalStrength",
                         BCON_INT32(e.signalStrength));
      break;
    case 0x31:
      element = BCON_NEW("infoType", BCON_INT32(49), "satelliteNumber",
                         BCON_INT32(e.satelliteCount));
      break;
    default:
      // An in-range id with no case leaves element null, and AppendElement ignores a null element.
      break;
  }
  AppendElement(extraInfos, element);
}

int CRedisDevStatusCmd::ProcFenceInfo(const char* devIDNO, const tagGwPacketHeader* header,
                                      uint32_t msgId, const uint8_t* payload, uint32_t length) {
  // A null device or payload, or a payload shorter than 164 bytes, is logged and dropped; the
  // logged length is 0 when payload is null.
  if (devIDNO == nullptr || payload == nullptr || length < FENCE_INFO_SIZE) {
    ConsolePrintf("CRedisDevStatusCmd::ProcFenceInfo, payload of %u bytes is shorter than %u, "
                  "dropped.\n",
                  static_cast<unsigned>(payload != nullptr ? length : 0),
                  static_cast<unsigned>(FENCE_INFO_SIZE));
    // The result is 1 whether the message is stored or dropped.
    return 1;
  }
  // Fields are read little-endian at fixed offsets; the bytes between them are skipped.
  const uint32_t areaType = ReadLE32(payload + FENCE_AREA_TYPE_OFFSET);
  // The 16-bit state word is widened with its sign.
  const uint32_t state =
      static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ReadLE16(payload + FENCE_STATE_OFFSET))));
  const uint32_t secondValue = ReadLE32(payload + FENCE_SECOND_VALUE_OFFSET);
  const uint32_t markerType = ReadLE32(payload + FENCE_MARKER_TYPE_OFFSET);
  // GetMarkerType later looks up this info by device and area type. A state word of FF FF arrives
  // as 0xFFFFFFFF, which sets all ten bits that GetMarkerType examines.
  GetFenceAlarmCache()->SetAlarmInfo(devIDNO, areaType, state, markerType, secondValue);
  return 1;
}

void AppendRegionBson(const tagDrivingArea* area, bson_t* target) {
  // area must be non-null. Its bounding box becomes four doubles appended to target.
  BSON_APPEND_DOUBLE(target, "minlng", area->minlng);
  BSON_APPEND_DOUBLE(target, "maxlng", area->maxlng);
  BSON_APPEND_DOUBLE(target, "minlat", area->minlat);
  BSON_APPEND_DOUBLE(target, "maxlat", area->maxlat);
}
