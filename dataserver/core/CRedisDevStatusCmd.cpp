// Packet walk, table dispatch and batch splitting of CRedisDevStatusCmd.
#include "dataserver/core/CRedisDevStatusCmd.h"

#include <atomic>
#include <cstring>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/DevCmdTables.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"

namespace {

// Holds the process-wide processor. Only a constructor sets it, and only while it is null; only
// the destructor of the same object clears it. GetDevStatusCmd reads it lock-free.
std::atomic<CRedisDevStatusCmd*> g_pDevStatusCmd{nullptr};

// Appends count bytes to the carry; false when they would not fit.
bool AppendCarry(RedisCmdBuffer_S* carry, uint32_t& carryLength, const uint8_t* bytes,
                 uint32_t count) {
  // The first test catches a carry already past the buffer, so the subtraction in the second
  // cannot wrap. The second compares count against the free space without forming carryLength +
  // count, which could overflow.
  if (carryLength > RedisCmdBuffer_S::DATA_SIZE ||
      count > RedisCmdBuffer_S::DATA_SIZE - carryLength)
    return false;
  // A zero count appends nothing and still succeeds.
  if (count > 0) std::memcpy(carry->data + carryLength, bytes, count);
  carryLength += count;
  return true;
}

// True when the node is a whole upload or the package 1 of a split one.
bool BeginsUpload(const RedisCmdBuffer_S* node) {
  // Lets ProcBatchGpsPackage resume after a failed node at the next whole upload or the next
  // package 1.
  tagGwPacketHeader header;
  return header.Read(node->data, node->ValidLength()) &&
         (header.subPackageFlag == 0 || (header.subPackageFlag == 1 && header.packageIndex == 1));
}

}  // namespace

// A null item processor makes ProcBatchItem fall back to ProcBatchGpsData.
CRedisDevStatusCmd::CRedisDevStatusCmd()
    : CRedisDevStatusCmd(DevCmdTable, DEV_CMD_TABLE_COUNT, TaxiCmdTable, TAXI_CMD_TABLE_COUNT,
                         nullptr) {}

// A null table forces its count to 0, so Dispatch never indexes a null table whatever count was
// passed.
CRedisDevStatusCmd::CRedisDevStatusCmd(const tagGwCmdHandler* devTable, size_t devCount,
                                       const tagGwCmdHandler* taxiTable, size_t taxiCount,
                                       GwBatchItemFn itemProcessor)
    : m_pDevCmdTable(devTable),
      m_nDevCmdCount(devTable != nullptr ? devCount : 0),
      m_pTaxiCmdTable(taxiTable),
      m_nTaxiCmdCount(taxiTable != nullptr ? taxiCount : 0),
      m_pfnBatchItem(itemProcessor) {
  // The exchange succeeds only when no processor is registered yet, so later objects (other
  // servers, tests) never replace the first one.
  CRedisDevStatusCmd* none = nullptr;
  g_pDevStatusCmd.compare_exchange_strong(none, this);
}

CRedisDevStatusCmd::~CRedisDevStatusCmd() {
  // Clears the registration only when this object holds it; destroying any other instance leaves
  // it alone.
  CRedisDevStatusCmd* self = this;
  g_pDevStatusCmd.compare_exchange_strong(self, nullptr);
}

int CRedisDevStatusCmd::ProcRedisData(const RedisCmdBuffer_S* node) {
  if (node == nullptr) return 0;
  return ProcRedisData(node->data, node->ValidLength());
}

int CRedisDevStatusCmd::ProcRedisData(const uint8_t* data, size_t length) {
  int result = 0;
  size_t offset = 0;
  // Each pass consumes one packet of header.length bytes. The walk ends at the end of the data, at
  // a header too short to read, or at a packet longer than what is left; in those two cases the
  // rest of the message is dropped.
  while (data != nullptr && offset < length) {
    size_t remaining = length - offset;
    const uint8_t* packet = data + offset;
    tagGwPacketHeader header;
    if (!header.Read(packet, remaining)) {
      ConsolePrintf("redis data len is not enough.\n");
      break;
    }
    if (!header.LengthFits(remaining)) break;
    // The packet is skipped, but offset still advances past it, so the packets behind it are
    // parsed.
    if (header.devIDNO == nullptr) {
      // Cutting the number would file the packet under another device.
      ConsolePrintf("CRedisDevStatusCmd::ProcRedisData, devIDNO longer than %u characters, "
                    "packet 0x%08X dropped.\n",
                    static_cast<unsigned>(tagGwPacketHeader::MAX_DEVIDNO_LENGTH), header.msgId);
    } else if (header.kind == GW_KIND_TAXI) {
      DispatchTaxiCmd(result, header, packet);
    } else {
      DispatchDevCmd(result, header, packet);
    }
    offset += header.length;
  }
  return result;
}

void CRedisDevStatusCmd::DispatchTaxiCmd(int& result, const tagGwPacketHeader& header,
                                         const uint8_t* packet) {
  Dispatch(result, m_pTaxiCmdTable, m_nTaxiCmdCount, header, packet);
}

void CRedisDevStatusCmd::DispatchDevCmd(int& result, const tagGwPacketHeader& header,
                                        const uint8_t* packet) {
  Dispatch(result, m_pDevCmdTable, m_nDevCmdCount, header, packet);
}

void CRedisDevStatusCmd::Dispatch(int& result, const tagGwCmdHandler* table, size_t count,
                                  const tagGwPacketHeader& header, const uint8_t* packet) {
  // Only the first row with the packet's id is used. A matching row with a null handler ends the
  // search without setting result, and an id with no row leaves result unchanged.
  for (size_t row = 0; row < count; ++row) {
    if (table[row].msgId != header.msgId) continue;
    if (table[row].handler != nullptr &&
        table[row].handler(header.devIDNO, &header, header.msgId,
                           packet + tagGwPacketHeader::SIZE, header.PayloadLength()) != 0)
      result = 1;
    return;
  }
}

// An injected processor takes precedence over this object's own ProcBatchGpsData.
int CRedisDevStatusCmd::ProcBatchItem(const char* devIDNO, const uint8_t* item, uint32_t length) {
  if (m_pfnBatchItem != nullptr) return m_pfnBatchItem(devIDNO, item, length);
  return ProcBatchGpsData(devIDNO, item, length);
}

int CRedisDevStatusCmd::ProcBatchGpsPackage(RedisCmdBuffer_S* chain) {
  if (chain == nullptr) return 1;
  // One carry per call, so concurrent chains on different threads never share reassembly state.
  RedisCmdBuffer_S* carry = AllocRedisCmdBuffer();
  uint32_t carryLength = 0;
  try {
    // A node that cannot be parsed ends its upload; an upload linked behind
    // it (from its package 1) is parsed on its own.
    bool skipping = false;
    // Trace: node 2 fails, so skipping is true. Node 3, a package 2, is passed over. Node 4, a
    // package 1, is parsed, and its result sets skipping again.
    for (const RedisCmdBuffer_S* node = chain; node != nullptr; node = node->next) {
      if (skipping && !BeginsUpload(node)) continue;
      skipping = !ProcBatchGpsNode(node, carry, carryLength);
    }
  } catch (...) {
    // The chain ends with the failing item; the carry is ours either way.
    FreeRedisCmdBuffer(carry);
    // Rethrows only after the carry is freed, so an exception from an item processor does not leak
    // the buffer.
    throw;
  }
  FreeRedisCmdBuffer(carry);
  return 1;
}

bool CRedisDevStatusCmd::ProcBatchGpsNode(const RedisCmdBuffer_S* node, RedisCmdBuffer_S* carry,
                                          uint32_t& carryLength) {
  tagGwPacketHeader header;
  uint32_t available = node->ValidLength();
  if (!header.Read(node->data, available) || !header.LengthFits(available) ||
      header.devIDNO == nullptr)
    return false;
  const char* devIDNO = header.devIDNO;
  const uint8_t* payload = node->data + tagGwPacketHeader::SIZE;
  const uint32_t size = header.PayloadLength();
  uint32_t position = 0;

  if (header.subPackageFlag == 0) {
    // Whole upload: count, position type, then the items back to back.
    if (size < 3) return false;
    // The payload starts with a big-endian 16-bit item count and one position-type byte, so the
    // items begin at 3. Example: count 2 with items of 5 and 7 bytes moves position 3 → 10 → 19,
    // so size must be at least 19.
    uint32_t count = ReadBE16(payload);
    position = 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (position + 2 > size) return false;
      uint32_t length = ReadBE16(payload + position);
      if (position + 2 + length > size) return false;
      ProcBatchItem(devIDNO, payload + position + 2, length);
      position += 2 + length;
    }
    return true;
  }
  // Returns true so the chain goes on; the carry is left untouched.
  if (header.subPackageFlag != 1) return true;  // not a package this parser knows

  if (header.packageIndex == 1) {
    if (size < 3) return false;
    position = 3;
    // A first package starts a new upload: nothing carried before belongs to it.
    carryLength = 0;
    return ProcBatchGpsCarry(devIDNO, position, payload, size, carry, carryLength) != 0;
  }
  // With nothing carried, the previous package ended on an item boundary, so this one starts with
  // a length prefix at 0.
  if (carryLength == 0) {
    position = 0;
    return ProcBatchGpsCarry(devIDNO, position, payload, size, carry, carryLength) != 0;
  }
  // The carried byte is the high byte of the length. This package's first byte completes it, and
  // the item body then lies entirely in this payload from offset 1, unless the payload is shorter
  // than the body, in which case the payload is carried too.
  if (carryLength == 1) {
    // Only the first length byte was carried.
    if (size == 0) return true;
    AppendCarry(carry, carryLength, payload, 1);
    uint32_t length = ReadBE16(carry->data);
    if (length > MAX_SPLIT_ITEM_LENGTH) return false;
    if (size - 1 < length) return AppendCarry(carry, carryLength, payload + 1, size - 1);
    ProcBatchItem(devIDNO, payload + 1, length);
    position = 1 + length;
    carryLength = 0;
    return ProcBatchGpsCarry(devIDNO, position, payload, size, carry, carryLength) != 0;
  }
  // The carry holds the whole 2-byte prefix and part of the body. If it already holds length + 2
  // bytes or more, the item should have ended, so the upload is abandoned. Example: length 100 and
  // carryLength 40 give need 62. A 50-byte package is only carried (carryLength 90), and the next
  // package supplies the last 12.
  uint32_t length = ReadBE16(carry->data);
  if (length > MAX_SPLIT_ITEM_LENGTH || carryLength >= length + 2) return false;
  uint32_t need = length + 2 - carryLength;
  if (size < need) return AppendCarry(carry, carryLength, payload, size);
  if (!AppendCarry(carry, carryLength, payload, need)) return false;
  // The rebuilt item is passed from the carry, past its 2-byte prefix.
  ProcBatchItem(devIDNO, carry->data + 2, length);
  position = need;
  carryLength = 0;
  return ProcBatchGpsCarry(devIDNO, position, payload, size, carry, carryLength) != 0;
}

int CRedisDevStatusCmd::ProcBatchGpsCarry(const char* devIDNO, uint32_t& position,
                                          const uint8_t* payload, uint32_t size,
                                          RedisCmdBuffer_S* carry, uint32_t& carryLength) {
  for (;;) {
    if (position >= size) return 1;
    // A lone trailing byte is half of the next length prefix; it becomes carryLength 1 for the
    // next package.
    if (size - position == 1) {
      if (!AppendCarry(carry, carryLength, payload + position, 1)) return 0;
      position = size;
      return 1;
    }
    uint32_t length = ReadBE16(payload + position);
    position += 2;
    if (length > MAX_SPLIT_ITEM_LENGTH) return 0;
    // The cut item is carried from its length prefix, so the next package finds the length at
    // carry->data. Example: size 10 and a prefix at 6 giving length 8 copy bytes 6-9, 4 of them.
    if (length > size - position) {
      uint32_t start = position - 2;
      if (!AppendCarry(carry, carryLength, payload + start, size - start)) return 0;
      position = size;
      return 1;
    }
    ProcBatchItem(devIDNO, payload + position, length);
    position += length;
  }
}

// ProcBatchGpsData lives in CRedisDevStatusCmd_Position.cpp, ProcDevAlarm in
// CRedisDevStatusCmd_Device.cpp, ProcFenceInfo in CRedisDevStatusCmd_JT808.cpp,
// ProcDevOnline and ProcDevOffline in CRedisDevStatusCmd_LastRoute.cpp,
// ProcDevParam in CRedisDevStatusCmd_Taxi.cpp.

CRedisDevStatusCmd* GetDevStatusCmd() {
  // Fast path: a registered processor is returned without touching the static.
  CRedisDevStatusCmd* cmd = g_pDevStatusCmd.load();
  if (cmd != nullptr) return cmd;
  // The fallback is built once. Its own constructor registers it when nothing else is registered.
  static CRedisDevStatusCmd fallback;
  // Reloads, because constructing the fallback, or another thread, may have registered an object
  // in the meantime.
  cmd = g_pDevStatusCmd.load();
  return cmd != nullptr ? cmd : &fallback;
}
