// Gateway packets for the intake tests: headers built field by field in the
// gateway's byte layout, JT/T 808 batch bodies from real-looking location
// items, and recorders for the handlers and the batch item processor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwCmdHandler.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "tests/support/ByteFields.h"
#include "tests/support/HexBytes.h"

namespace gwtest {

inline void PutLE16(std::string& s, size_t at, uint16_t v) { PutLEAt(s, at, v, 2); }
inline void PutLE32(std::string& s, size_t at, uint32_t v) { PutLEAt(s, at, v, 4); }

struct Packet {
  uint32_t kind = GW_KIND_JT808;
  uint32_t msgId = JT808_MSG_BATCH_LOCATION;
  std::string devIDNO = "13800138000";
  std::string payload;
  uint16_t flag = 0;
  uint16_t total = 0;
  uint16_t index = 0;
  uint32_t backlog = 0;
  // Overrides the length field when non-zero.
  uint32_t lengthField = 0;

  std::string Bytes() const {
    std::string s(tagGwPacketHeader::SIZE, '\0');
    PutLE32(s, 0, kind);
    PutLE32(s, 4, msgId);
    PutLE32(s, 8, 0x00000001);  // not read
    PutLE32(s, 12,
            lengthField != 0 ? lengthField
                             : static_cast<uint32_t>(tagGwPacketHeader::SIZE + payload.size()));
    std::memcpy(&s[16], devIDNO.data(), std::min<size_t>(devIDNO.size(), 68));
    PutLE16(s, 84, flag);
    PutLE16(s, 86, total);
    PutLE16(s, 88, index);
    PutLE32(s, 90, backlog);
    return s + payload;
  }
};

// A packet of the given kind, id and payload from the given device.
inline Packet MakePacket(uint32_t kind, uint32_t id, const std::string& payload,
                         const std::string& dev = "13800138000") {
  Packet p;
  p.kind = kind;
  p.msgId = id;
  p.devIDNO = dev;
  p.payload = payload;
  return p;
}

// A 40-byte JT/T 808 location item: alarm 0, status ACC on + fixed, 39.9 N,
// 116.4 E, 50 m, 60.0 km/h, 90 degrees, 2019-10-10 08:30:<second>, then
// mileage 1234.5 km, signal 31 and 12 satellites.
inline std::string LocationItem(uint8_t second) {
  std::string item = FromHex(
      "00000000 00000003 0260D760 06F01F80 0032 0258 005A 191010083000"
      "01 04 00003039 30 01 1F 31 01 0C");
  item[27] = static_cast<char>(((second / 10) << 4) | (second % 10));
  return item;
}

// Batch body: item count, position type 0, then each item behind its length.
inline std::string BatchBody(const std::vector<std::string>& items) {
  std::string body = BEBytes(items.size(), 2) + std::string(1, '\0');
  for (const std::string& item : items) body += BEBytes(item.size(), 2) + item;
  return body;
}

// Cuts a batch body at the given offsets into the packages of a split upload.
inline std::vector<std::string> SplitUpload(const std::string& body,
                                            const std::vector<size_t>& cuts,
                                            const std::string& dev = "13800138000") {
  std::vector<std::string> packets;
  size_t start = 0;
  const uint16_t total = static_cast<uint16_t>(cuts.size() + 1);
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : body.size();
    Packet p;
    p.devIDNO = dev;
    p.payload = body.substr(start, end - start);
    p.flag = 1;
    p.total = total;
    p.index = static_cast<uint16_t>(i + 1);
    packets.push_back(p.Bytes());
    start = end;
  }
  return packets;
}

inline RedisCmdBuffer_S* MakeNode(const std::string& bytes) {
  RedisCmdBuffer_S* node = AllocRedisCmdBuffer();
  node->Reset();
  size_t n = std::min<size_t>(bytes.size(), RedisCmdBuffer_S::DATA_SIZE);
  std::memcpy(node->data, bytes.data(), n);
  node->length = static_cast<uint32_t>(n);
  return node;
}

// Links nodes of the given packets into a chain.
inline RedisCmdBuffer_S* MakeChain(const std::vector<std::string>& packets) {
  RedisCmdBuffer_S* head = nullptr;
  RedisCmdBuffer_S* tail = nullptr;
  for (const std::string& p : packets) {
    RedisCmdBuffer_S* node = MakeNode(p);
    if (head == nullptr)
      head = node;
    else
      tail->next = node;
    tail = node;
  }
  return head;
}

inline void FreeChainNodes(RedisCmdBuffer_S* node) {
  while (node != nullptr) {
    RedisCmdBuffer_S* next = node->next;
    FreeRedisCmdBuffer(node);
    node = next;
  }
}

// What handlers and item processors saw, in call order; any thread.
struct Call {
  std::string what;  // handler name or "item"
  std::string devIDNO;
  uint32_t msgId = 0;
  std::string bytes;  // payload or item
};

class Recorder {
 public:
  static Recorder& Instance() {
    static Recorder recorder;
    return recorder;
  }
  void Add(Call call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

template <const char* Name>
int RecordHandler(const char* dev, const tagGwPacketHeader* header, uint32_t msgId,
                  const uint8_t* payload, uint32_t length) {
  Recorder::Instance().Add(
      {Name, dev, msgId, std::string(reinterpret_cast<const char*>(payload), length)});
  return 1;
}

inline int RecordItem(const char* dev, const uint8_t* item, uint32_t length) {
  Recorder::Instance().Add(
      {"item", dev, 0, std::string(reinterpret_cast<const char*>(item), length)});
  return 1;
}

inline constexpr char kAlarm[] = "alarm";
inline constexpr char kFence[] = "fence";
inline constexpr char kSecondRow[] = "second-row";
inline constexpr char kTaxiStatistic[] = "taxi-statistic";

// Tables with the data server's ids, each row observable.
inline const tagGwCmdHandler kTestDevTable[] = {
    {GW_CMD_DEV_ALARM, RecordHandler<kAlarm>},
    {GW_CMD_DEV_FENCE_INFO, RecordHandler<kFence>},
    {GW_CMD_DEV_ALARM, RecordHandler<kSecondRow>},  // never reached: first row wins
};
inline const tagGwCmdHandler kTestTaxiTable[] = {
    {GW_CMD_TAXI_STATISTIC, RecordHandler<kTaxiStatistic>},
};

}  // namespace gwtest
