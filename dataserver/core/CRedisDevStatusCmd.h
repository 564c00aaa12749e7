// The device-status processor: walks the packets of one queued gateway
// message and dispatches each by kind and message id through two handler
// tables, and splits JT/T 808 batch uploads (whole or reassembled from
// sub-packages) into their location items.
//
// The tables and the per-item processor are given at construction: the
// default constructor takes the data server's (DevCmdTable, TaxiCmdTable and
// ProcBatchGpsData); the cache server and tests give their own. The object
// holds no other state, so up to 21 draining threads use it at once; the
// handlers must be safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <bson/bson.h>

#include "dataserver/core/tagGwCmdHandler.h"

struct RedisCmdBuffer_S;
struct tagGwPacketHeader;
struct tagJT808ExtraInfo;
// Positions, last positions and own-protocol alarms.
struct tagDevGpsRecord;
struct tagDevVehicleInfo;
struct tagDrivingArea;
struct tagJT808Position;
struct tagJT808StatusArrays;

class CRedisDevStatusCmd {
 public:
  // Longest item of a split batch upload.
  static constexpr uint32_t MAX_SPLIT_ITEM_LENGTH = 2048;

  // The first object constructed is the process-wide one until it is
  // destroyed.
  CRedisDevStatusCmd();
  // itemProcessor null: this object's ProcBatchGpsData.
  CRedisDevStatusCmd(const tagGwCmdHandler* devTable, size_t devCount,
                     const tagGwCmdHandler* taxiTable, size_t taxiCount,
                     GwBatchItemFn itemProcessor);
  virtual ~CRedisDevStatusCmd();

  CRedisDevStatusCmd(const CRedisDevStatusCmd&) = delete;
  CRedisDevStatusCmd& operator=(const CRedisDevStatusCmd&) = delete;

  // Walks the back-to-back packets of one message and dispatches each.
  // Returns 1 when a handler took a packet, else 0.
  int ProcRedisData(const RedisCmdBuffer_S* node);
  int ProcRedisData(const uint8_t* data, size_t length);

  // Calls the handler of the first row of the table whose id is the packet's
  // id; a non-zero handler result sets result to 1.
  void DispatchTaxiCmd(int& result, const tagGwPacketHeader& header, const uint8_t* packet);
  void DispatchDevCmd(int& result, const tagGwPacketHeader& header, const uint8_t* packet);

  // Splits a chain of batch-upload packets (one whole upload, or the
  // packages of one or more split ones, each in index order from its package
  // 1) into items for the item processor. Items cut by package boundaries
  // are rebuilt in a carry buffer. A package that cannot be parsed ends its
  // upload, not the uploads behind it. Returns 1.
  int ProcBatchGpsPackage(RedisCmdBuffer_S* chain);
  // Hands the items of payload from position on to the item processor; the
  // cut item at the end goes to the carry. 1 to go on, 0 to end the chain.
  int ProcBatchGpsCarry(const char* devIDNO, uint32_t& position, const uint8_t* payload,
                        uint32_t size, RedisCmdBuffer_S* carry, uint32_t& carryLength);

  // The data server's per-item processor of batch uploads.
  int ProcBatchGpsData(const char* devIDNO, const uint8_t* item, uint32_t length);

  // Handlers of DevCmdTable.
  int ProcDevAlarm(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                   const uint8_t* payload, uint32_t length);
  int ProcFenceInfo(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                    const uint8_t* payload, uint32_t length);
  int ProcDevOnline(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                    const uint8_t* payload, uint32_t length);
  int ProcDevOffline(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length);
  int ProcDevParam(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                   const uint8_t* payload, uint32_t length);

  // JT/T 808 additional items and the arrays of position documents
  // (CRedisDevStatusCmd_JT808.cpp); stateless, any thread.
  // Stores one additional item in *extra.
  static void CopyJT808ExtraInfo(uint8_t id, tagJT808ExtraInfo* extra, const uint8_t* data,
                                 uint32_t length);
  // The taxi paths' variant: items 0x01, 0x02, 0x11, 0x12 and 0x13 only.
  static void JT808ExtraInfoToHost(uint8_t id, tagJT808ExtraInfo* extra, const uint8_t* data,
                                   uint32_t length);
  // One element per alarm condition (marker alarm, then alarm bits 0-31).
  static void AppendFenceInfo(bson_t* alarms, uint32_t alarmFlags, const tagJT808ExtraInfo* extra);
  // One element per marked area of the device; 1 when its area state is not 0.
  static int GetMarkerType(bson_t* platAlarms, const char* device);
  // The element of one item id, when the id has one.
  static void AppendExtraInfo(bson_t* extraInfos, uint8_t id, const tagJT808ExtraInfo* extra);

  // --- Positions, last positions, online state, own-protocol alarms -------
  // CRedisDevStatusCmd_Position.cpp (JT/T 808 positions; also
  // ProcBatchGpsData), CRedisDevStatusCmd_LastRoute.cpp (last positions;
  // also ProcDevOnline and ProcDevOffline) and CRedisDevStatusCmd_Device.cpp
  // (the platform's own positions; also ProcDevAlarm). With the storage
  // setting `Trace` non-zero positions become "vehicle"."drivingroute"
  // documents, with 0 rows of the per-day track files; either way the
  // device's driving area and its last position in
  // "vehicle"."drivinglastroute" follow, except for batch-upload items when
  // `Trace` is 0. Calls use their own locals and the internally locked
  // caches and writers only. Handlers called by the gps cache replay get no
  // header and message id 0.

  // The gateway's record of a single JT/T 808 location report: a
  // tagJT808Position (88 bytes) and its additional items. A record shorter
  // than 88 bytes is ignored.
  int ProcGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                  const uint8_t* record, uint32_t length);
  // Online state of the device ("onoffline", 1 or 0) in the document of the
  // local date. Returns 1.
  int UpdateOnlineState(const char* devIDNO, int32_t state);
  // The last position of a gateway record, without a "drivingroute"
  // document (`Trace` 0).
  int SaveJT808LastRoute(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                         const uint8_t* record, uint32_t length);
  // Upserts the JT/T 808 last position of the day `date` (update-many while
  // the gateway's backlog is over 3500). Returns 1.
  int ReplaceJT808LastRoute(const char* devIDNO, const char* plate, const char* date,
                            const char* datetime, const tagJT808Position& position,
                            const tagJT808StatusArrays& arrays, const bson_t* loc,
                            const bson_t* region);
  // One own-protocol position: a GW_CMD_DEV_GPS payload (32 bytes, the
  // 72-byte record, the vehicle block); shorter than 142 bytes it is dropped
  // with a console line.
  int ProcDevGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length);
  // The driving area and last position of such a payload, without a
  // "drivingroute" document (`Trace` 0).
  int SaveDevLastRoute(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                       const uint8_t* payload, uint32_t length);
  // Upserts the own-protocol last position of the day `date`. Returns 1.
  int ReplaceDevLastRoute(const char* devIDNO, const char* plate, const char* date,
                          const char* datetime, const tagDevGpsRecord& record,
                          const tagDevVehicleInfo& vehicle, const bson_t* loc,
                          const bson_t* region);

  // Taxi positions and device parameters (CRedisDevStatusCmd_Taxi.cpp);
  // stateless, any thread. ProcDevParam above is the parameter handler.
  // One taxi position record (88 bytes, then additional items) of a gps
  // cache file: with Trace 0 a track record and the last position, else a
  // position document and the last position. Shorter records are dropped.
  // Returns 1.
  int ProcTaxiGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                      const uint8_t* record, uint32_t length);
  // The driving area and last position of a taxi position record, without a
  // position document. Returns 1.
  int SaveTaxiLastRoute(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                        const uint8_t* record, uint32_t length);
  // Upserts the device's taxi last position of the day (update-many while
  // the backlog is over 3500); the documents stay the caller's.
  void ReplaceTaxiLastRoute(const char* devIDNO, const std::string& plate, const char* date,
                            const char* datetime, const tagJT808Position& position,
                            const tagJT808ExtraInfo& extra, const bson_t* alarms,
                            const bson_t* platAlarms, const bson_t* loc, const bson_t* region);
  // One element per alarm bit set, ascending: {"type": "<bit>"}, with the
  // area data for bit 20 and the road data for bit 21.
  static void AppendTaxiExtraInfo(bson_t* alarms, uint32_t alarmFlags,
                                  const tagJT808ExtraInfo* extra);
  // The first `count` (at most 12) taxi status flags, "accOn" to
  // "faceMatch" in their stored order, each an int32 0 or 1.
  static void AppendTaxiStatusFlags(bson_t* status, uint32_t statusWord, int count);
  // "vehicleE2H": 1 for status bit 5, else 2 for bit 6, else 0.
  static int32_t TaxiVehicleE2H(uint32_t statusWord);
  // "%4d-%02d-%02d %02d:%02d:%02d" of the position's GNSS time.
  static std::string TaxiTimeText(const tagJT808Position& position);
  // The fields "plateIdNo" to "datetime" that every taxi document shares:
  // plate (UTF-8), colour, loc, altitude, speed, angle, mileage and fuel
  // (given, in km and L) and the GNSS time text.
  static void AppendTaxiPositionFields(bson_t* document, const tagJT808Position& position,
                                       const std::string& plate, const bson_t* loc,
                                       double mileage, double fuel);

 private:
  static bool TraceToMongo();
  // The "drivingroute" document of a decoded JT/T 808 position (its
  // additional items in data from itemsOffset), the device's driving area
  // and, when there is one, its last position.
  void StoreJT808Position(const char* devIDNO, tagJT808Position& position, const uint8_t* data,
                          uint32_t length, uint32_t itemsOffset, const char* datetime,
                          bool gatewayRecord, bool batch);
  // The last position within the day's area: a position without a fix
  // takes the area's last point.
  void UpdateJT808LastRoute(const char* devIDNO, const std::string& plate, const char* date,
                            const char* datetime, const tagJT808Position& position,
                            const tagJT808StatusArrays& arrays, const tagDrivingArea& area);
  void UpdateDevLastRoute(const char* devIDNO, const tagDevGpsRecord& record,
                          const tagDevVehicleInfo& vehicle, const tagDrivingArea& area);
  // --- end of positions ------------------------------------------------------

 private:
  void Dispatch(int& result, const tagGwCmdHandler* table, size_t count,
                const tagGwPacketHeader& header, const uint8_t* packet);
  int ProcBatchItem(const char* devIDNO, const uint8_t* item, uint32_t length);
  // One node of a batch chain; false ends the chain.
  bool ProcBatchGpsNode(const RedisCmdBuffer_S* node, RedisCmdBuffer_S* carry,
                        uint32_t& carryLength);

  const tagGwCmdHandler* m_pDevCmdTable;
  size_t m_nDevCmdCount;
  const tagGwCmdHandler* m_pTaxiCmdTable;
  size_t m_nTaxiCmdCount;
  GwBatchItemFn m_pfnBatchItem;
};

// Appends "minlng", "maxlng", "minlat", "maxlat" (doubles, in this order)
// from the area's bounds: the "region" of the last-position documents.
void AppendRegionBson(const tagDrivingArea* area, bson_t* target);

// The process-wide device-status processor: the first one constructed, or a
// default one (the data server's tables) when the program made none.
CRedisDevStatusCmd* GetDevStatusCmd();
