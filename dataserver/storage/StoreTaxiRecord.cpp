// The taxi record writers: the record dispatcher, the taxi record documents
// and their sub-documents; stateless, safe from any thread.
#include "dataserver/storage/StoreTaxiRecord.h"

#include <string>

#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "dataserver/storage/TaxiTrackConverters.h"
#include "dataserver/storage/tagTaxiDriverRecord.h"
#include "framework/xDateTime.h"

namespace {

// The day-file path for one record kind: one of the StoreTaxi...ToSqlite converters, chosen by
// that kind's wrapper below.
typedef int (*StoreToSqliteFn)(const char* devIDNO, const tagGwPacketHeader* header,
                               const tagTaxiDriverRecord& record);
// Fills the kind's sub-document. InsertRecordDocument does not read the return value.
typedef int (*AppendBodyFn)(bson_t* document, const tagTaxiDriverRecord& record);

// A driver text kept as the terminal sent it, made valid UTF-8 for a document.
void AppendStoredText(bson_t* document, const char* key, const std::string& text) {
  std::string utf8;
  StoredTextToUtf8(utf8, text);
  BSON_APPEND_UTF8(document, key, utf8.c_str());
}

// A text of the system code page, converted for a document.
void AppendAnsiText(bson_t* document, const char* key, const std::string& text) {
  std::string utf8;
  AnsiToUtf8(utf8, text);
  BSON_APPEND_UTF8(document, key, utf8.c_str());
}

// The identity texts shared by the sign-in and sign-out bodies. Trip bodies write name and tel
// themselves and take their certificate code from the trip's own field.
void AppendDriver(bson_t* document, const tagTaxiDriverRecord& record) {
  AppendStoredText(document, "name", record.name);
  AppendStoredText(document, "tel", record.tel);
  AppendStoredText(document, "certificateCode", record.certificateCode);
}

// {"lng", "lat"} of a block in degrees x 1,000,000, truncated toward zero.
void AppendMicroPosition(bson_t* document, const char* key, const tagJT808Position& position) {
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(document, key, &child);
  BSON_APPEND_INT32(&child, "lng", DegreesToMicro(position.longitude));
  BSON_APPEND_INT32(&child, "lat", DegreesToMicro(position.latitude));
  bson_append_document_end(document, &child);
}

// The taxi record document of a record of any kind, inserted alone; the
// body's keys come from appendBody under bodyKey. No driving area and no
// last position are updated for driver records.
void InsertRecordDocument(const char* devIDNO, const tagTaxiDriverRecord& record,
                          const char* bodyKey, AppendBodyFn appendBody) {
  // For a trip the document describes the drop-off block; for sign-in and sign-out it describes
  // the record's own position block.
  const tagJT808Position& position = record.DocumentPosition();
  const std::string device = StoredTextToUtf8(devIDNO);
  bson_t* document = BCON_NEW("devIDNO", BCON_UTF8(device.c_str()));
  std::string plate;
  AnsiToUtf8(plate, position.plateNumber);
  // loc is only lent to AppendTaxiPositionFields and is destroyed right after the call.
  bson_t* loc =
      BCON_NEW("lng", BCON_DOUBLE(position.longitude), "lat", BCON_DOUBLE(position.latitude));
  // The additional items of a driver record are not decoded.
  CRedisDevStatusCmd::AppendTaxiPositionFields(document, position, plate, loc, 0.0, 0.0);
  bson_destroy(loc);

  bson_t status;
  BSON_APPEND_DOCUMENT_BEGIN(document, "taxiStatus", &status);
  CRedisDevStatusCmd::AppendTaxiStatusFlags(&status, position.status, 11);
  bson_t body;
  // The body nests inside taxiStatus, so a sign-out's keys land under taxiStatus.driverSignOut.
  BSON_APPEND_DOCUMENT_BEGIN(&status, bodyKey, &body);
  appendBody(&body, record);
  bson_append_document_end(&status, &body);
  // Trips only. faceMatch is bit 19 of the status word: a status of 0x80001 gives faceMatch 1.
  if (record.msgId == TAXI_MSG_OPERATION) {
    BSON_APPEND_INT32(&status, "faceMatch", static_cast<int32_t>((position.status >> 19) & 1));
    BSON_APPEND_INT32(&status, "vehicleE2H", CRedisDevStatusCmd::TaxiVehicleE2H(position.status));
  }
  // alarms is built as a standalone document and appended by copy, so the local one is destroyed
  // straight after. The same holds for platAlarms below.
  bson_t alarms;
  bson_init(&alarms);
  CRedisDevStatusCmd::AppendTaxiExtraInfo(&alarms, position.alarm, nullptr);
  BSON_APPEND_ARRAY(&status, "alarms", &alarms);
  bson_destroy(&alarms);
  bson_t platAlarms;
  bson_init(&platAlarms);
  // Platform alarms are looked up by the raw device number, not by its UTF-8 copy.
  CRedisDevStatusCmd::GetMarkerType(&platAlarms, devIDNO);
  BSON_APPEND_ARRAY(&status, "platAlarms", &platAlarms);
  bson_destroy(&platAlarms);
  bson_append_document_end(document, &status);

  BSON_APPEND_BOOL(document, "bBatch", position.batch != 0);
  // createtime is the server's clock at insert, not the record's own time.
  const std::string created = xDateTime::FormatA(xDateTime::Now(), "yyyy-mm-dd hh:mi:ss");
  BSON_APPEND_UTF8(document, "createtime", created.c_str());
  // The document is handed to AddRecord and is not destroyed here.
  GetVehiclePathData()->AddRecord("vehicle", "drivingroute", document);
}

int StoreRecord(const char* devIDNO, const tagGwPacketHeader* header,
                const tagTaxiDriverRecord& record, StoreToSqliteFn toSqlite, const char* bodyKey,
                AppendBodyFn appendBody) {
  // Only stored here: the last-position writers read the count.
  GetBatchBacklog()->Set(header != nullptr ? header->backlogCount : 0);
  CServerConfig* config = GetServerConfig();
  // With no config, or with MongoTrace 0, the record goes to the day files, and that converter's
  // return value is passed back.
  if (config == nullptr || config->GetMongoTrace() == 0) return toSqlite(devIDNO, header, record);
  // On the MongoDB path a null device number stores nothing, and the call still returns 1.
  if (devIDNO != nullptr) InsertRecordDocument(devIDNO, record, bodyKey, appendBody);
  return 1;
}

}  // namespace

// The msgId parameter is not read. The kind comes from the decoded record itself.
int StoreTaxiRecord(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                    const uint8_t* record, uint32_t length) {
  tagTaxiDriverRecord decoded;
  // A record shorter than the common part fails Read and is dropped, returning 1.
  if (!decoded.Read(record, length)) return 1;
  switch (decoded.msgId) {
    case TAXI_MSG_SIGN_IN:
      return StoreTaxiSignIn(devIDNO, header, decoded);
    case TAXI_MSG_SIGN_OUT:
      return StoreTaxiSignOut(devIDNO, header, decoded);
    case TAXI_MSG_OPERATION:
      return StoreTaxiOperation(devIDNO, header, decoded);
    default:
      return 1;
  }
}

int StoreTaxiSignIn(const char* devIDNO, const tagGwPacketHeader* header,
                    const tagTaxiDriverRecord& record) {
  return StoreRecord(devIDNO, header, record, StoreTaxiSignInToSqlite, "driverSignIn",
                     AppendDriverSignIn);
}

// On the day-file path a sign-out is written as track type SDTYPE_JT808_GPS (1), not as a type of
// its own.
int StoreTaxiSignOut(const char* devIDNO, const tagGwPacketHeader* header,
                     const tagTaxiDriverRecord& record) {
  return StoreRecord(devIDNO, header, record, StoreTaxiSignOutToSqlite, "driverSignOut",
                     AppendDriverSignOut);
}

int StoreTaxiOperation(const char* devIDNO, const tagGwPacketHeader* header,
                       const tagTaxiDriverRecord& record) {
  return StoreRecord(devIDNO, header, record, StoreTaxiOperationToSqlite, "operationData",
                     AppendOperationData);
}

// The body is the driver texts plus the boot time. The taxi totals are untouched.
int AppendDriverSignIn(bson_t* document, const tagTaxiDriverRecord& record) {
  AppendDriver(document, record);
  AppendStoredText(document, "bootTime", record.bootTime);
  return 1;
}

int AppendDriverSignOut(bson_t* document, const tagTaxiDriverRecord& record) {
  AppendDriver(document, record);
  AppendStoredText(document, "bootTime", record.bootTime);
  AppendStoredText(document, "closeTime", record.closeTime);
  BSON_APPEND_DOUBLE(document, "totalMoney", record.totalMoney);
  BSON_APPEND_INT64(document, "trains", record.shiftTrains);
  BSON_APPEND_DOUBLE(document, "mileageFromLastSignOut", record.mileageFromLastSignOut);

  // Worked example: a boot time of 480 minutes and a close time of 1020 minutes give (1020 - 480)
  // / 60 = 9.0 hours.
  int start = 0;
  int end = 0;
  TimeStringToMinutes(record.bootTime.c_str(), &start);
  TimeStringToMinutes(record.closeTime.c_str(), &end);
  const float hours = static_cast<float>((end - start) / 60.0);
  ConsolePrintf("一天的工作时间,starttime:%s,endtime:%s, total = %0.2f\n", record.bootTime.c_str(),
                record.closeTime.c_str(), hours);
  // Only the hours argument is non-zero. This runs only on the MongoDB path; the day-file sign-out
  // converter never touches the totals.
  CTaxiStatistic* totals = GetTaxiStatistic();
  totals->Add(0.0f, 0.0f, 0, hours, 0.0f);
  totals->Publish();
  return 1;
}

// The certificate code here is the trip's code, converted from the code page, not the driver's
// code from the common block.
int AppendOperationData(bson_t* document, const tagTaxiDriverRecord& record) {
  AppendStoredText(document, "name", record.name);
  AppendStoredText(document, "tel", record.tel);
  BSON_APPEND_INT64(document, "operationId", record.operationId);
  BSON_APPEND_INT64(document, "commentId", record.commentId);
  BSON_APPEND_INT32(document, "commentSel", record.commentSel);
  BSON_APPEND_INT64(document, "orderId", record.orderId);
  AppendAnsiText(document, "certificateCode", record.tripCertificateCode);
  AppendAnsiText(document, "companyLicense", record.companyLicense);
  // timeGetOff takes its date from the get-on bytes and its time from the get-off bytes.
  BSON_APPEND_UTF8(document, "timeGetOn", record.TimeGetOnText().c_str());
  BSON_APPEND_UTF8(document, "timeGetOff", record.TimeGetOffText().c_str());
  BSON_APPEND_DOUBLE(document, "cntMileage", record.cntMileage);
  BSON_APPEND_DOUBLE(document, "emptyMileage", record.emptyMileage);
  BSON_APPEND_DOUBLE(document, "extraCost", record.extraCost);
  BSON_APPEND_UTF8(document, "timeWait", record.TimeWaitText().c_str());
  BSON_APPEND_DOUBLE(document, "cost", record.cost);
  BSON_APPEND_INT64(document, "trains", record.trips);
  BSON_APPEND_INT32(document, "tradeType", record.tradeType);
  // e2hPos is the pick-up block and h2ePos the drop-off block, both in micro-degrees.
  AppendMicroPosition(document, "e2hPos", record.pickUp);
  AppendMicroPosition(document, "h2ePos", record.dropOff);
  // On this path the trip is counted here. On the day-file path it is counted in
  // MakeTaxiOperationSqlData instead, so each trip is counted once.
  GetTaxiStatistic()->AddTrip(record.cntMileage, record.emptyMileage, record.cost);
  return 1;
}
