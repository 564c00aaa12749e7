// The load harness's batch uploads (see LoadTraffic.h).
#include "bench/load/LoadTraffic.h"

#include <algorithm>
#include <cstdio>

namespace {

// Each device's items are 5 seconds apart on its own clock; Item wraps the offset modulo 86400, so
// a device's 17281st item (n = 17280) lands back on 00:00:00 of the same day.
constexpr uint32_t kItemSpacingSeconds = 5;
constexpr int kMaxItemsPerUpload = 30;

// One additional item: id, length, big-endian value.
void AddExtra(std::string& out, uint8_t id, uint32_t value, int length) {
  // The id and length go out as single bytes, then the value most significant byte first: id 0x02,
  // value 0x01F4, length 2 gives 02 02 01 F4.
  out += static_cast<char>(id);
  out += static_cast<char>(length);
  for (int shift = 8 * (length - 1); shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

// itemsSent_ is sized from the raw option, clamped to at least 1, because options_.devices is only
// clamped in the body below.
LoadTraffic::LoadTraffic(const Options& options)
    : options_(options),
      random_(options.seed),
      itemsSent_(static_cast<size_t>(std::max(options.devices, 1)), 0) {
  // Both clamps keep later arithmetic valid: deviceOf in Make draws from 0 to devices - 1, and
  // device % connections must not divide by zero.
  options_.devices = std::max(options_.devices, 1);
  options_.connections = std::max(options_.connections, 1);
}

std::string LoadTraffic::DeviceNumber(int index) {
  char text[16];
  std::snprintf(text, sizeof(text), "0138%08d", index + 1);
  return text;
}

std::string LoadTraffic::Item(int device, const SampleTime& midnight) {
  // Post-increment, so a device's first item ever has n = 0, and the count carries on across Make
  // calls.
  const uint32_t n = itemsSent_[device]++;
  std::uniform_int_distribution<int> percent(0, 99);
  JT808Fix fix;
  // Each device drives around a home of its own in eastern China.
  fix.lat = 22000000u + static_cast<uint32_t>(device) * 4000u + n * 37u;
  fix.lng = 108000000u + static_cast<uint32_t>(device) * 5000u + n * 53u;
  fix.altitude = static_cast<uint16_t>(20 + device % 200);
  fix.speedTenths = static_cast<uint16_t>(percent(random_) * 12);
  fix.direction = static_cast<uint16_t>((device * 7 + n * 3) % 360);
  if (percent(random_) < 3) fix.status = 0x00000001;  // ACC on, no fix
  if (percent(random_) < 1) fix.alarm = 0x00000002;   // overspeed
  fix.time = AddSeconds(midnight, static_cast<long>((n * kItemSpacingSeconds) % 86400));

  std::string extras;
  AddExtra(extras, 0x01, 100000u + n, 4);  // mileage
  // Every draw from random_ moves the shared generator, so reordering or adding a draw changes all
  // traffic that follows for the same seed.
  if (percent(random_) < 70) {
    AddExtra(extras, 0x02, 500u + n % 400, 2);  // fuel
    AddExtra(extras, 0x03, fix.speedTenths, 2);  // recorder speed
  }
  if (percent(random_) < 30) {
    AddExtra(extras, 0x25, 0x00000003, 4);  // extended vehicle signal
    AddExtra(extras, 0x2A, 0x0001, 2);      // io status
    AddExtra(extras, 0x2B, 0x01F40064, 4);  // analogue 1 and 2
  }
  if (percent(random_) < 3) AddExtra(extras, 0x14, 0x00000001, 4);  // video alarm
  AddExtra(extras, 0x30, 20 + n % 12, 1);  // signal strength
  AddExtra(extras, 0x31, 8 + n % 10, 1);   // satellites
  return JT808LocationBody(fix, extras);
}

std::vector<LoadMessage> LoadTraffic::Make(size_t items, const SampleTime& day) {
  SampleTime midnight = day;
  // Only the date is kept, so item times start at midnight whatever time `day` holds.
  midnight.hour = midnight.minute = midnight.second = 0;
  std::vector<LoadMessage> messages;
  std::uniform_int_distribution<int> deviceOf(0, options_.devices - 1);
  std::uniform_int_distribution<int> countOf(1, kMaxItemsPerUpload);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::uniform_int_distribution<int> packagesOf(2, 3);
  while (items > 0) {
    const int device = deviceOf(random_);
    // The last upload is cut to what is left: 7 items remaining and a drawn 30 give 7.
    const size_t count = std::min(items, static_cast<size_t>(countOf(random_)));
    items -= count;
    std::vector<std::string> bodies;
    // The body starts with a 3-byte head, and each item adds 2 bytes in front of its bytes.
    size_t bodySize = 3;
    for (size_t i = 0; i < count; ++i) {
      bodies.push_back(Item(device, midnight));
      bodySize += 2 + bodies.back().size();
    }
    std::vector<size_t> cuts;
    if (count >= 2 && share(random_) < options_.splitShare) {
      // Distinct places behind the 3-byte head (a terminal's first package
      // always holds it): inside items as well as inside length fields.
      std::uniform_int_distribution<size_t> place(3, bodySize - 1);
      const int packages = packagesOf(random_);
      // Two or three packages mean one or two distinct cuts; the loop redraws any duplicate.
      while (cuts.size() + 1 < static_cast<size_t>(packages)) {
        const size_t at = place(random_);
        if (std::find(cuts.begin(), cuts.end(), at) == cuts.end()) cuts.push_back(at);
      }
      std::sort(cuts.begin(), cuts.end());
    }
    std::vector<std::string> packets =
        BatchUploadMessages(DeviceNumber(device), bodies, cuts);
    const uint16_t connection = static_cast<uint16_t>(device % options_.connections);
    for (size_t i = 0; i < packets.size(); ++i) {
      // Only the upload's last packet carries the item count, so summing `items` over all messages
      // gives each item exactly once.
      const uint16_t held = i + 1 == packets.size() ? static_cast<uint16_t>(count) : 0;
      messages.push_back(LoadMessage{std::move(packets[i]), connection, held});
    }
  }
  return messages;
}
