// The load harness's gateway traffic: JT/T 808 batch uploads (0x0704) of a
// few thousand devices, built before anything is published so that building
// costs nothing while the intakes are timed. The mix:
//   - 1 to 30 items per upload (evenly spread), each item a location body
//     of 40 to 71 bytes: every item carries mileage, signal strength and
//     satellite count, most fuel and recorder speed, some the extended
//     vehicle signal, io status and analogue values, a few a video alarm;
//     a few are not fixed or carry an overspeed alarm;
//   - a share of the uploads of two items or more split into 2 or 3
//     sub-packages at random places behind the body's 3-byte head (inside
//     an item, inside a length field);
//   - every device on one connection of the publisher, so its uploads and
//     their sub-packages reach the gateway channel in order;
//   - the GNSS times of one device 5 seconds apart from 00:00:00 of the
//     given day (its clock goes on from call to call), so that the rows of
//     a call fall on that day.
// Deterministic for a seed. Not thread-safe (one builder per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/SampleTraffic.h"

struct LoadMessage {
  std::string bytes;     // one gateway message (one packet)
  uint16_t connection;   // publisher connection that sends it
  uint16_t items;        // items the upload holds, on its last message; else 0
};

class LoadTraffic {
 public:
  struct Options {
    int devices = 3000;
    int connections = 4;
    double splitShare = 0.2;  // of the uploads of two items or more
    uint32_t seed = 1;
  };

  explicit LoadTraffic(const Options& options);

  // Uploads with `items` items in all (the last one cut to fit), every item
  // on `day` (its time of day ignored), after what earlier calls made: the
  // devices' clocks go on.
  std::vector<LoadMessage> Make(size_t items, const SampleTime& day);

  // The device number of device `index` ("0138" and 8 digits).
  static std::string DeviceNumber(int index);

 private:
  std::string Item(int device, const SampleTime& midnight);

  Options options_;
  std::mt19937 random_;
  std::vector<uint32_t> itemsSent_;  // per device
};
