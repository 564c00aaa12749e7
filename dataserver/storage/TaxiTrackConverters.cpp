// Taxi driver records into track records for the writer; stateless, safe
// from any thread.
#include "dataserver/storage/TaxiTrackConverters.h"

#include <string>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/SqlDataAttr.h"
#include "dataserver/storage/SqliteManager.h"
#include "dataserver/storage/tagTaxiDriverRecord.h"

namespace {

// A text item holds the characters without their NUL; its length byte is the
// text's length modulo 256 (so only that many characters are kept).
void AddText(SqlData* record, uint16_t id, const std::string& text) {
  // Worked example: a 300-character text gets length byte 300 & 0xFF = 44.
  record->AddItem(id, static_cast<uint8_t>(text.size() & 0xFF), text.data());
}

// Four bytes, little-endian, whatever the host's byte order.
void AddFloat(SqlData* record, uint16_t id, float value) {
  uint8_t bytes[4];
  WriteLEFloat(bytes, value);
  record->AddItem(id, sizeof(bytes), bytes);
}

// The track position of a block: {i32 longitude, i32 latitude}.
void AddPosition(SqlData* record, const tagJT808Position& position) {
  uint8_t bytes[8];
  // Negative micro-degrees keep their two's-complement bits through the cast, so -1 is stored as
  // 0xFFFFFFFF and reads back as -1 as an i32.
  WriteLE32(bytes, static_cast<uint32_t>(DegreesToMicro(position.longitude)));
  WriteLE32(bytes + 4, static_cast<uint32_t>(DegreesToMicro(position.latitude)));
  record->AddItem(SDATTR_POSITION, sizeof(bytes), bytes);
}

// The header and the items every driver record carries, in their stored
// order; the boot time only when given (sign-in and sign-out).
SqlData* MakeCommon(const char* devIDNO, const tagTaxiDriverRecord& record, uint16_t type,
                    const std::string* bootTime) {
  // Trips use the record's own position block here, whereas their documents use the drop-off
  // block.
  const tagJT808Position& position = record.position;
  // A null result (a device number that does not fit) goes on to Push, which drops it.
  SqlData* data = MakeJT808SqlDataHeader(devIDNO, position, type);
  if (data == nullptr) return nullptr;
  AddU8Item(data, SDATTR_PLATE_COLOR, position.plateColor);
  // Only the low byte of the status word is kept.
  AddU8Item(data, SDATTR_STATUS_BYTE, static_cast<uint8_t>(position.status));
  AddU8Item(data, SDATTR_PLAT_ALARM_FLAG, position.marker);
  AddU8Item(data, SDATTR_BATCH, static_cast<uint8_t>(position.batch));
  uint8_t fuel[2];
  WriteLE16(fuel, record.fuelValue);
  // Fuel and mileage use the plain item ids 2 and 1, not SqlDataAttr names.
  data->AddItem(2, sizeof(fuel), fuel);
  uint8_t mileage[4];
  WriteLE32(mileage, record.mileageValue);
  data->AddItem(1, sizeof(mileage), mileage);
  AddText(data, SDATTR_DRIVER_NAME, record.name);
  AddText(data, SDATTR_DRIVER_TEL, record.tel);
  AddText(data, SDATTR_CERTIFICATE_CODE, record.certificateCode);
  if (bootTime != nullptr) AddText(data, SDATTR_BOOT_TIME, *bootTime);
  AddU32Item(data, SDATTR_ALARM, position.alarm);
  // The area slots are filled per device number at build time.
  uint8_t slots[AREA_SLOTS_SIZE];
  FillAreaSlots(slots, devIDNO);
  data->AddItem(SDATTR_AREA_SLOTS, AREA_SLOTS_SIZE, slots);
  return data;
}

// A null record pushes nothing and still returns 1.
int Push(SqlData* data, const tagTaxiDriverRecord& record) {
  if (data == nullptr) return 1;
  // The taxi terminal's positioning bit.
  data->gnssValid = static_cast<uint8_t>(record.position.status & 1);
  xSingleInstance<SqliteManager>::GetInstance()->Push(data);
  return 1;
}

}  // namespace

SqlData* MakeTaxiSignSqlData(const char* devIDNO, const tagGwPacketHeader* header,
                             const tagTaxiDriverRecord& record, uint16_t type) {
  // The packet header is not read. The caller picks the type: 4 for sign-in, 1 for sign-out.
  return MakeCommon(devIDNO, record, type, &record.bootTime);
}

SqlData* MakeTaxiOperationSqlData(const char* devIDNO, const tagGwPacketHeader* header,
                                  const tagTaxiDriverRecord& record) {
  // The trip is added before the record is built, so it counts even when the header fails.
  GetTaxiStatistic()->AddTrip(record.cntMileage, record.emptyMileage, record.cost);
  SqlData* data = MakeCommon(devIDNO, record, SDTYPE_TAXI_OPERATION, nullptr);
  if (data == nullptr) return nullptr;
  AddU32Item(data, SDATTR_OPERATION_ID, record.operationId);
  AddU32Item(data, SDATTR_COMMENT_ID, record.commentId);
  AddU8Item(data, SDATTR_COMMENT_SEL, record.commentSel);
  AddU32Item(data, SDATTR_ORDER_ID, record.orderId);
  // The trip's certificate code and company licence, converted to UTF-8.
  std::string text;
  AnsiToUtf8(text, record.tripCertificateCode);
  AddText(data, SDATTR_CERTIFICATE_CODE, text);
  AnsiToUtf8(text, record.companyLicense);
  AddText(data, SDATTR_COMPANY_LICENSE, text);
  // The get-off text reuses the get-on date.
  AddText(data, SDATTR_TIME_GET_ON, record.TimeGetOnText());
  AddText(data, SDATTR_TIME_GET_OFF, record.TimeGetOffText());
  AddFloat(data, SDATTR_CNT_MILEAGE, record.cntMileage);
  AddFloat(data, SDATTR_EMPTY_MILEAGE, record.emptyMileage);
  AddFloat(data, SDATTR_EXTRA_COST, record.extraCost);
  AddText(data, SDATTR_TIME_WAIT, record.TimeWaitText());
  AddFloat(data, SDATTR_COST, record.cost);
  AddU32Item(data, SDATTR_TRAINS, record.trips);
  AddU8Item(data, SDATTR_TRADE_TYPE, record.tradeType);
  // Pick-up and drop-off share SDATTR_POSITION, so only their order, pick-up first, tells them
  // apart.
  AddPosition(data, record.pickUp);
  AddPosition(data, record.dropOff);
  return data;
}

int StoreTaxiSignInToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                            const tagTaxiDriverRecord& record) {
  return Push(MakeTaxiSignSqlData(devIDNO, header, record, SDTYPE_TAXI_SIGN_IN), record);
}

int StoreTaxiSignOutToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                             const tagTaxiDriverRecord& record) {
  return Push(MakeTaxiSignSqlData(devIDNO, header, record, SDTYPE_JT808_GPS), record);
}

int StoreTaxiOperationToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                               const tagTaxiDriverRecord& record) {
  return Push(MakeTaxiOperationSqlData(devIDNO, header, record), record);
}
