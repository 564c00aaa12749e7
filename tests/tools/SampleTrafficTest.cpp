// The sample traffic tool's messages, read back by offset here: the gateway
// header of every packet, the sub-packages of the split upload and the body
// they make, and the fields of the position records, own-protocol payloads
// and taxi driver records that the data server reads.
#include "tools/SampleTraffic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ByteFields.h"

namespace {

double F64(const std::string& b, size_t at) {
  double value = 0;
  std::memcpy(&value, b.data() + at, sizeof(value));
  return value;
}

std::string Text(const std::string& b, size_t at) { return std::string(b.c_str() + at); }

struct Packet {
  uint32_t kind, id;
  std::string device;
  uint16_t flag, total, index;
  std::string payload;
};

// The packets of one message, walked by their length fields.
std::vector<Packet> Packets(const std::string& message) {
  std::vector<Packet> packets;
  size_t at = 0;
  while (message.size() - at >= 98) {
    const uint32_t length = ReadLEAt(message, at + 12, 4);
    EXPECT_GE(length, 98u);
    EXPECT_LE(length, message.size() - at);
    if (length < 98 || length > message.size() - at) break;
    packets.push_back({ReadLEAt(message, at, 4), ReadLEAt(message, at + 4, 4),
                       Text(message, at + 16), static_cast<uint16_t>(ReadLEAt(message, at + 84, 2)),
                       static_cast<uint16_t>(ReadLEAt(message, at + 86, 2)),
                       static_cast<uint16_t>(ReadLEAt(message, at + 88, 2)),
                       message.substr(at + 98, length - 98)});
    at += length;
  }
  EXPECT_EQ(at, message.size());
  return packets;
}

TEST(SampleTrafficTest, OneRoundOfGatewayMessages) {
  SampleTime time;
  ASSERT_TRUE(ParseSampleTime("2019-10-10 08:30:00", &time));
  EXPECT_FALSE(ParseSampleTime("2019-02-30 08:30:00", &time));
  EXPECT_EQ(FormatSampleTime(AddSeconds(time, 3600 * 16)), "2019-10-11 00:30:00");

  std::vector<Packet> packets;
  for (const std::string& message : MakeSampleRound(time)) {
    const std::vector<Packet> some = Packets(message);
    packets.insert(packets.end(), some.begin(), some.end());
  }
  struct Expected {
    uint32_t kind, id;
    const char* device;
    uint16_t flag, total, index;
    size_t size;
  };
  const Expected expected[] = {
      {0x03000000, 0x0200, "13800138001", 0, 0, 0, 88 + 12},
      {0x03000000, 0x0704, "13800138002", 0, 0, 0, 3 + 3 * 42},
      {0x03000000, 0x0704, "13800138003", 1, 3, 1, 50},
      {0x03000000, 0x0704, "13800138003", 1, 3, 2, 80},
      {0x03000000, 0x0704, "13800138003", 1, 3, 3, 83},
      {0x07000000, 0x07000001, "50010001", 0, 0, 0, 142},
      {0x07000000, 0x07000002, "50010001", 0, 0, 0, 791},
      {0x03100000, 0x0200, "31000001", 0, 0, 0, 88 + 10},
      {0x05000000, 0x05000002, "31000001", 0, 0, 0, 970},
      {0x05000000, 0x05000002, "31000001", 0, 0, 0, 1210},
      {0x05000000, 0x05000002, "31000001", 0, 0, 0, 1097},
  };
  ASSERT_EQ(packets.size(), std::size(expected));
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = packets[i];
    const Expected& e = expected[i];
    EXPECT_EQ(p.kind, e.kind);
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(p.device, e.device);
    EXPECT_EQ(p.flag, e.flag);
    EXPECT_EQ(p.total, e.total);
    EXPECT_EQ(p.index, e.index);
    EXPECT_EQ(p.payload.size(), e.size);
  }

  // The split upload: 5 items of 40 bytes, one second apart; the second
  // package ends with the first length byte of the fourth item.
  const std::string body = packets[2].payload + packets[3].payload + packets[4].payload;
  EXPECT_EQ(ReadBEAt(body, 0, 2), 5u);
  EXPECT_EQ(packets[3].payload.back(), '\0');
  EXPECT_EQ(ReadBEAt(packets[4].payload, 0, 1), 40u);
  for (uint32_t i = 0; i < 5; ++i) {
    const size_t item = 3 + 42 * i + 2;
    EXPECT_EQ(ReadBEAt(body, item - 2, 2), 40u);
    EXPECT_EQ(ReadBEAt(body, item + 4, 4), 3u) << "ACC on, fixed";
    EXPECT_EQ(ReadBEAt(body, item + 8, 4), 31230400 + 200 * i);
    EXPECT_EQ(ReadBEAt(body, item + 12, 4), 121473700 + 300 * i);
    EXPECT_EQ(body.substr(item + 22, 6),
              std::string("\x19\x10\x10\x08\x30", 5) + static_cast<char>(i));
  }

  // The gateway's position record of the single report.
  const std::string& report = packets[0].payload;
  EXPECT_DOUBLE_EQ(F64(report, 8), 39.9042);
  EXPECT_DOUBLE_EQ(F64(report, 16), 116.4074);
  const uint32_t systemTime[] = {2019, 10, 4, 10, 8, 30, 0, 0};  // a Thursday
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(ReadLEAt(report, 32 + 2 * i, 2), systemTime[i]) << i;
  EXPECT_EQ(Text(report, 52),
            "\xBE\xA9"
            "A12345");
  EXPECT_EQ(report.substr(88, 2), "\x01\x04") << "the raw additional items follow";

  // Own protocol: the record at 32 (packed time, longitude, latitude, valid)
  // and the vehicle block at 104; the alarm's record at 68 and block at 748.
  const std::string& own = packets[5].payload;
  EXPECT_EQ(ReadLEAt(own, 32, 4), 19u | 10u << 6 | 10u << 10 | 8u << 15 | 30u << 20);
  EXPECT_EQ(ReadLEAt(own, 32 + 40, 4), 113264500u);
  EXPECT_EQ(ReadLEAt(own, 32 + 44, 4), 23129100u);
  EXPECT_EQ(ReadLEAt(own, 32 + 16, 4) & 1, 1u);
  EXPECT_EQ(Text(own, 108),
            "\xD4\xC1"
            "A66666");
  const std::string& alarm = packets[6].payload;
  EXPECT_EQ(alarm.substr(68, 72), own.substr(32, 72));
  EXPECT_EQ(ReadLEAt(alarm, 144, 2), 2u);
  EXPECT_EQ(Text(alarm, 164), "speed over 80 km/h");
  EXPECT_EQ(alarm[790], 1) << "the alarm carries a position";

  // Taxi driver records: the record id at 949 and the body fields.
  EXPECT_EQ(ReadLEAt(packets[8].payload, 949, 4), 0x0B03u);
  EXPECT_EQ(Text(packets[8].payload, 953), "2019-10-10 00:30");
  EXPECT_EQ(ReadLEAt(packets[9].payload, 949, 4), 0x0B05u);
  EXPECT_EQ(packets[9].payload.substr(1185, 7), "\x19\x10\x10\x08\x20\x08\x30");
  EXPECT_EQ(ReadLEAt(packets[10].payload, 949, 4), 0x0B04u);
  EXPECT_EQ(Text(packets[10].payload, 973), "2019-10-10 00:30");
  EXPECT_EQ(Text(packets[10].payload, 1005), "2019-10-10 08:30");
  for (size_t i = 7; i <= 10; ++i) {
    EXPECT_EQ(ReadLEAt(packets[i].payload, 4, 4), 0x109u) << "taxi status: valid, in service, ACC";
    EXPECT_DOUBLE_EQ(F64(packets[i].payload, 8), 22.5431);
  }
}

}  // namespace
