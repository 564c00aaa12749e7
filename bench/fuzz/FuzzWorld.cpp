// One fuzz input's caches and writers, and the checks of what it produced
// (see FuzzWorld.h).
#include "bench/fuzz/FuzzWorld.h"

#include <cstdlib>
#include <cstring>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/TextTimeConversions.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "dataserver/core/tagJT808DevRegister.h"
#include "dataserver/storage/CTrackStore.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/tagSqlDataItem.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/dataserver/core/PositionPayloads.h"

FuzzWorld::~FuzzWorld() {
  if (CTrackStore* store = writer_.TakeStore()) {
    for (const auto& day : store->Days()) {
      for (SqlData* record : day.second) CheckTrackRecord(*record);
    }
    // The records go back to the pool; the writer's pool deletes the store.
    store->Reset();
  }
  // Without a client manager nothing was written: the documents are still
  // held, and the writer's destructor destroys them.
}

std::vector<std::string> FuzzWorld::KnowledgePackets(const std::string& device) {
  const std::string registration =
      postest::Registration(tagJT808DevRegister::SIZE, 2, postest::kPlateGbk);
  std::vector<std::string> packets = {
      gwtest::MakePacket(GW_KIND_JT808, GW_CMD_DEV_ONLINE, registration, device).Bytes()};
  // The area types of the ten bits of the state word.
  const uint32_t areaTypes[] = {27, 28, 29, 31, 30, 32, 33, 34, 114, 115};
  for (uint32_t i = 0; i < sizeof(areaTypes) / sizeof(areaTypes[0]); ++i) {
    const std::string fence = postest::FenceInfo(areaTypes[i], 0x03FF, i + 1);
    packets.push_back(
        gwtest::MakePacket(GW_KIND_JT808, GW_CMD_DEV_FENCE_INFO, fence, device).Bytes());
  }
  return packets;
}

void FuzzWorld::KnowDevice(const char* device) {
  for (const std::string& packet : KnowledgePackets(device))
    GetDevStatusCmd()->ProcRedisData(postest::Data(packet), packet.size());
}

void FuzzWorld::KnowSampleDevices() {
  for (const char* device : SAMPLE_DEVICES) KnowDevice(device);
}

void FuzzWorld::CheckTrackRecord(SqlData& record) {
  const tagSqlDataHeader& header = record.Header();
  if (strnlen(header.devIDNO, sizeof(header.devIDNO)) >= sizeof(header.devIDNO)) std::abort();
  char time[PACKED_TIME_TEXT_SIZE];
  if (PackedTimeToText(header.gpsTime, time) != PACKED_TIME_TEXT_SIZE - 1) std::abort();

  int size = 0;
  const uint8_t* blob = record.GetBlob(&size);
  if (blob == nullptr || size < SqlData::BLOB_HEAD_SIZE) std::abort();
  const uint32_t itemBytes = ReadLE32(blob + 24);
  if (itemBytes != static_cast<uint32_t>(size - SqlData::BLOB_HEAD_SIZE)) std::abort();
  // Every item whole: id, length, data, up to the blob's last byte.
  uint32_t at = SqlData::BLOB_HEAD_SIZE;
  const uint32_t end = static_cast<uint32_t>(size);
  while (at < end) {
    if (end - at < tagSqlDataItem::HEAD_SIZE) std::abort();
    const uint32_t length = blob[at + 2];
    at += tagSqlDataItem::HEAD_SIZE;
    if (length > end - at) std::abort();
    at += length;
  }
}
