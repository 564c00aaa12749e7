// The 98-byte header in front of every packet on the gateway channel, the
// message kinds and the message ids the system knows. This file is the only
// place that knows the header's offsets: everything else reads a header
// through tagGwPacketHeader::Read.
//
// Layout (little-endian): 0 kind, 4 message id, 12 packet length (header
// included), 16 device number (NUL-terminated text), 84 sub-package flag,
// 86 package total, 88 package index, 90 backlog count, 98 payload.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t GW_KIND_JT808 = 0x03000000;
constexpr uint32_t GW_KIND_TAXI = 0x03100000;

constexpr uint32_t JT808_MSG_BATCH_LOCATION = 0x0704;
constexpr uint32_t JT808_MSG_LOCATION = 0x0200;
constexpr uint32_t GW_CMD_DEV_ALARM = 0x07000002;
constexpr uint32_t GW_CMD_DEV_FENCE_INFO = 0x04000001;
constexpr uint32_t GW_CMD_DEV_ONLINE = 0x05000003;
constexpr uint32_t GW_CMD_DEV_OFFLINE = 0x05000004;
constexpr uint32_t GW_CMD_DEV_PARAM = 0x05000007;
constexpr uint32_t GW_CMD_TAXI_STATISTIC = 0x04000030;
constexpr uint32_t GW_CMD_DEV_GPS = 0x07000001;
constexpr uint32_t GW_CMD_DRIVER_OPERATION = 0x05000002;

struct tagGwPacketHeader {
  static constexpr size_t SIZE = 98;
  static constexpr size_t DEVIDNO_OFFSET = 16;
  // Bytes of the device-number field that the system keeps (gps cache
  // records hold 32): a device number has at most 31 characters.
  static constexpr size_t DEVIDNO_KEPT = 32;
  static constexpr size_t MAX_DEVIDNO_LENGTH = DEVIDNO_KEPT - 1;

  uint32_t kind = 0;
  uint32_t msgId = 0;
  uint32_t length = 0;  // whole packet, header included
  uint16_t subPackageFlag = 0;
  uint16_t packageTotal = 0;
  uint16_t packageIndex = 0;
  uint32_t backlogCount = 0;
  // The device number inside the read bytes; null when its field holds no
  // NUL within the first 32 bytes (a number the system cannot key).
  const char* devIDNO = nullptr;

  // Decodes the header at data; false (nothing decoded) when size < 98.
  bool Read(const uint8_t* data, size_t size);

  // True when the length field names a whole packet of at least 98 bytes
  // within the available bytes.
  bool LengthFits(size_t available) const { return length >= SIZE && length <= available; }

  // Payload bytes behind the header; meaningful when LengthFits.
  uint32_t PayloadLength() const { return length - static_cast<uint32_t>(SIZE); }
};
