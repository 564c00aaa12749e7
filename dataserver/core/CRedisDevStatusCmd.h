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

#include <bson/bson.h>

#include "dataserver/core/tagGwCmdHandler.h"

struct RedisCmdBuffer_S;
struct tagGwPacketHeader;
struct tagJT808ExtraInfo;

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
  // packages of a split one in order) into items for the item processor.
  // Items cut by package boundaries are rebuilt in a carry buffer. Returns 1.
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

struct tagDrivingArea;
// Appends "minlng", "maxlng", "minlat", "maxlat" (doubles, in this order)
// from the area's bounds: the "region" of the last-position documents.
void AppendRegionBson(const tagDrivingArea* area, bson_t* target);

// The process-wide device-status processor: the first one constructed, or a
// default one (the data server's tables) when the program made none.
CRedisDevStatusCmd* GetDevStatusCmd();
