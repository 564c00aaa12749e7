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
// one second apart from it. Stateless; any thread.
#pragma once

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
