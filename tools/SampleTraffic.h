// The sample traffic of the gateway channel: one round of messages as the
// gateway publishes them on "GW_NOTIFY_", each a 98-byte gateway header and
// its payload, built byte by byte:
//   - a JT/T 808 single location report (0x0200) of 13800138001, as the
//     gateway's decoded 88-byte position record and the raw additional items;
//   - a JT/T 808 batch upload (0x0704) of 13800138002 with 3 items, whole;
//   - a JT/T 808 batch upload of 13800138003 with 5 items, split into 3
//     sub-packages (one cut inside an item, one between an item's two length
//     bytes);
//   - an own-protocol position (0x07000001) and alarm (0x07000002) of
//     50010001, back to back in one message;
//   - a taxi location report (0x0200 under the taxi kind) of 31000001;
//   - that taxi's driver sign-in, trip and sign-out records (0x05000002).
// Every position of a round carries the round's GNSS time, the batch items
// one second apart from it. The builders of location bodies and batch
// uploads below serve other traffic too (the load harness). Stateless; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A date and time of the terminals' clock (local time, no zone).
struct SampleTime {
  int year = 2000;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "yyyy-mm-dd hh:mi:ss" of a year 2000 to 2063; false for anything else.
bool ParseSampleTime(const std::string& text, SampleTime* time);
// The time `seconds` later (or earlier).
SampleTime AddSeconds(const SampleTime& time, long seconds);
// The local time now.
SampleTime SampleTimeNow();
// "yyyy-mm-dd hh:mi:ss".
std::string FormatSampleTime(const SampleTime& time);

// Every message of one round, each to be published on its own, in order.
std::vector<std::string> MakeSampleRound(const SampleTime& time);

// One position as a JT/T 808 terminal reports it in a location body.
struct JT808Fix {
  uint32_t alarm = 0;
  uint32_t status = 0x00000003;  // ACC on, fixed
  uint32_t lat = 0;              // millionths of a degree
  uint32_t lng = 0;
  uint16_t altitude = 44;
  uint16_t speedTenths = 0;  // 1/10 km/h
  uint16_t direction = 0;
  SampleTime time;
};

// The location body (big-endian, BCD time) followed by the raw additional
// items (id, length, data each).
std::string JT808LocationBody(const JT808Fix& fix, const std::string& extraItems);

// A JT/T 808 batch upload (0x0704) of `device`: the body (count, type 0,
// each item behind its 16-bit length) as one message when `cuts` is empty,
// else cut at the body offsets `cuts` (ascending, inside the body) into the
// sub-packages 1 to n, one message each, to be published in order.
std::vector<std::string> BatchUploadMessages(const std::string& device,
                                             const std::vector<std::string>& items,
                                             const std::vector<size_t>& cuts);
