// The sample traffic of the gateway channel (see SampleTraffic.h).
#include "tools/SampleTraffic.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// Gateway kinds and message ids.
constexpr uint32_t kKindJT808 = 0x03000000;
constexpr uint32_t kKindTaxi = 0x03100000;
constexpr uint32_t kKindPlatform = 0x07000000;
constexpr uint32_t kKindDriver = 0x05000000;
constexpr uint32_t kMsgLocation = 0x0200;
constexpr uint32_t kMsgBatchLocation = 0x0704;
constexpr uint32_t kCmdDevGps = 0x07000001;
constexpr uint32_t kCmdDevAlarm = 0x07000002;
constexpr uint32_t kCmdDriverOperation = 0x05000002;
constexpr uint32_t kTaxiSignIn = 0x0B03;
constexpr uint32_t kTaxiSignOut = 0x0B04;
constexpr uint32_t kTaxiOperation = 0x0B05;

// Plates in the terminals' code page (GBK): 京A12345, 粤A66666, 粤B12345.
const char kPlateBeijing[] =
    "\xBE\xA9"
    "A12345";
const char kPlateGuangzhou[] =
    "\xD4\xC1"
    "A66666";
const char kPlateShenzhen[] =
    "\xD4\xC1"
    "B12345";

// Appends fields to a byte string: little-endian for the gateway's own
// structures, big-endian for JT/T 808 bodies.
class Bytes {
 public:
  Bytes& U8(uint32_t v) {
    data_.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Bytes& LE16(uint32_t v) { return U8(v).U8(v >> 8); }
  Bytes& LE32(uint32_t v) { return LE16(v).LE16(v >> 16); }
  Bytes& BE16(uint32_t v) { return U8(v >> 8).U8(v); }
  Bytes& BE32(uint32_t v) { return BE16(v >> 16).BE16(v); }
  Bytes& F32(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    return LE32(bits);
  }
  Bytes& F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    return LE32(static_cast<uint32_t>(bits)).LE32(static_cast<uint32_t>(bits >> 32));
  }
  Bytes& Zeros(size_t count) {
    data_.append(count, '\0');
    return *this;
  }
  // The text in a zero-filled field of `size` bytes (cut to leave one NUL).
  Bytes& Text(const std::string& text, size_t size) {
    const std::string kept = text.substr(0, size - 1);
    data_ += kept;
    return Zeros(size - kept.size());
  }
  Bytes& Raw(const std::string& bytes) {
    data_ += bytes;
    return *this;
  }
  // Two decimal digits per byte, high nibble first.
  Bytes& Bcd(int value) { return U8(((value / 10 % 10) << 4) | (value % 10)); }
  const std::string& Str() const { return data_; }

 private:
  std::string data_;
};

std::tm ToTm(const SampleTime& t) {
  std::tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return tm;
}

SampleTime FromTm(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int DayOfWeek(const SampleTime& t) {
  std::tm tm = ToTm(t);
  const time_t seconds = timegm(&tm);
  std::tm out = {};
  gmtime_r(&seconds, &out);
  return out.tm_wday;
}

// A gateway packet: the 98-byte header (kind, id, a sequence number that no
// reader looks at, the whole length, the device number, the sub-package
// fields, backlog 0) and the payload.
std::string Packet(uint32_t kind, uint32_t id, const std::string& device,
                   const std::string& payload, uint16_t flag = 0, uint16_t total = 0,
                   uint16_t index = 0) {
  static uint32_t sequence = 0;
  Bytes b;
  b.LE32(kind).LE32(id).LE32(++sequence).LE32(static_cast<uint32_t>(98 + payload.size()));
  b.Text(device, 68).LE16(flag).LE16(total).LE16(index).LE32(0).Zeros(4);
  return b.Raw(payload).Str();
}

// A position in millionths of a degree, north and east.
struct Place {
  uint32_t lat;
  uint32_t lng;
};

// JT/T 808 additional items: mileage (1/10 km), signal strength, satellites.
std::string JT808Items(uint32_t mileage) {
  Bytes b;
  b.U8(0x01).U8(4).BE32(mileage).U8(0x30).U8(1).U8(0x1F).U8(0x31).U8(1).U8(12);
  return b.Str();
}

// A JT/T 808 location body of the sample traffic, ACC on and fixed, with
// its additional items.
std::string JT808Location(const Place& place, uint32_t speedTenths, uint32_t direction,
                          const SampleTime& t, uint32_t mileage) {
  JT808Fix fix;
  fix.lat = place.lat;
  fix.lng = place.lng;
  fix.speedTenths = static_cast<uint16_t>(speedTenths);
  fix.direction = static_cast<uint16_t>(direction);
  fix.time = t;
  return JT808LocationBody(fix, JT808Items(mileage));
}

// The gateway's decoded position record (88 bytes, host order), without
// the items behind it.
std::string PositionRecord(const Place& place, uint32_t status, float speed, uint32_t direction,
                           const SampleTime& t, const char* plate, uint32_t colour) {
  Bytes b;
  b.LE32(0).LE32(status).F64(place.lat / 1000000.0).F64(place.lng / 1000000.0).LE16(21);
  b.F32(speed).LE16(direction);
  b.LE16(t.year).LE16(t.month).LE16(DayOfWeek(t)).LE16(t.day).LE16(t.hour).LE16(t.minute);
  b.LE16(t.second).LE16(0);
  b.LE32(0).Text(plate, 30).U8(0).LE32(0).U8(colour);
  return b.Str();
}

std::string SingleReport(const SampleTime& t) {
  const std::string record =
      PositionRecord({39904200, 116407400}, 0x00000003, 36.5f, 90, t, kPlateBeijing, 2) +
      JT808Items(123456);
  return Packet(kKindJT808, kMsgLocation, "13800138001", record);
}

// The items of a sample batch upload, one second apart.
std::vector<std::string> BatchItems(const Place& start, int count, const SampleTime& t) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    const Place place{start.lat + 200u * i, start.lng + 300u * i};
    items.push_back(JT808Location(place, 520 + 10 * i, 45, AddSeconds(t, i), 98765 + i));
  }
  return items;
}

// The own-protocol 72-byte position record.
std::string DevGpsRecord(const SampleTime& t) {
  const uint32_t packed = static_cast<uint32_t>(t.year - 2000) | t.month << 6 | t.day << 10 |
                          t.hour << 15 | t.minute << 20 | static_cast<uint32_t>(t.second) << 26;
  Bytes b;
  b.LE32(packed).LE32(452 | 3550u << 14).LE32(8765432).LE32(180 | 4u << 12 | 1234u << 16);
  b.LE32(0x00000001).LE32(0).LE32(0).LE32(0);
  b.LE16(215).LE16(198).LE16(0).LE16(0);
  b.LE32(113264500).LE32(23129100).LE32(21).LE32(0).LE32(0).LE32(0).LE32(1800).LE32(0);
  return b.Str();
}

// The own-protocol vehicle block: plate, colour, extended status (38 bytes),
// and for alarms (43 bytes) the flag that the alarm carries a position.
std::string VehicleBlock(bool withPositionFlag) {
  Bytes b;
  b.Zeros(4).Text(kPlateGuangzhou, 32).U8(1).U8(0);
  if (withPositionFlag) b.Zeros(4).U8(1);
  return b.Str();
}

std::string OwnProtocol(const SampleTime& t) {
  const std::string position =
      Bytes().Zeros(32).Raw(DevGpsRecord(t)).Raw(VehicleBlock(false)).Str();
  Bytes alarm;
  alarm.Zeros(68).Raw(DevGpsRecord(t)).Zeros(4).LE16(2).LE16(0);
  alarm.LE32(80).LE32(0).LE32(0).LE32(0).Text("speed over 80 km/h", 584).Raw(VehicleBlock(true));
  return Packet(kKindPlatform, kCmdDevGps, "50010001", position) +
         Packet(kKindPlatform, kCmdDevAlarm, "50010001", alarm.Str());
}

// Taxi status: GNSS valid, in service, ACC on.
constexpr uint32_t kTaxiStatus = 0x00000109;
const Place kShenzhen{22543100, 114057900};

std::string TaxiPosition(const SampleTime& t) {
  Bytes items;
  items.U8(0x01).U8(4).BE32(45678).U8(0x02).U8(2).BE16(320);
  const std::string record =
      PositionRecord(kShenzhen, kTaxiStatus, 28.0f, 270, t, kPlateShenzhen, 2) + items.Str();
  return Packet(kKindTaxi, kMsgLocation, "31000001", record);
}

// The 953-byte common part of a driver record.
std::string DriverCommon(const SampleTime& t, uint32_t recordId) {
  Bytes b;
  b.Raw(PositionRecord(kShenzhen, kTaxiStatus, 0.0f, 270, t, kPlateShenzhen, 2));
  b.LE32(45678).LE16(320).Text("Li Ming", 90).Text("13912345678", 255);
  return b.Text("440300198805061234", 510).LE32(recordId).Str();
}

std::string MinuteText(const SampleTime& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute);
  return text;
}

std::vector<std::string> DriverRecords(const SampleTime& t) {
  const SampleTime boot = AddSeconds(t, -8 * 3600);
  const SampleTime pickUp = AddSeconds(t, -600);
  Bytes signIn;
  signIn.Raw(DriverCommon(t, kTaxiSignIn)).Text(MinuteText(boot), 17);

  Bytes trip;
  trip.Raw(DriverCommon(t, kTaxiOperation));
  trip.Raw(PositionRecord({22531200, 114031600}, kTaxiStatus, 0.0f, 90, pickUp, kPlateShenzhen, 2));
  trip.Raw(PositionRecord(kShenzhen, kTaxiStatus, 0.0f, 270, t, kPlateShenzhen, 2));
  trip.LE32(100023).LE32(1).U8(1).Zeros(2).LE32(5001).Zeros(6);
  trip.Text("SZ-TAXI-0001", 16).Text("440300198805061234", 19);
  trip.Bcd(pickUp.year % 100).Bcd(pickUp.month).Bcd(pickUp.day).Bcd(pickUp.hour);
  trip.Bcd(pickUp.minute).Bcd(t.hour).Bcd(t.minute);
  // 12.3 km metered, 3.5 km empty, 2.0 extra, 3 minutes waiting, 48.5 fare.
  trip.U8(0x00).U8(0x01).U8(0x23).U8(0x00).U8(0x35).U8(0x00).U8(0x00).U8(0x20);
  trip.U8(0x00).U8(0x03).U8(0x00).U8(0x04).U8(0x85).LE32(7).U8(1);

  Bytes signOut;
  signOut.Raw(DriverCommon(t, kTaxiSignOut)).Zeros(20).Text(MinuteText(boot), 32);
  signOut.Text(MinuteText(t), 40).LE32(7).Zeros(32).F32(312.5f).Zeros(8).F32(186.4f);

  return {Packet(kKindDriver, kCmdDriverOperation, "31000001", signIn.Str()),
          Packet(kKindDriver, kCmdDriverOperation, "31000001", trip.Str()),
          Packet(kKindDriver, kCmdDriverOperation, "31000001", signOut.Str())};
}

}  // namespace

bool ParseSampleTime(const std::string& text, SampleTime* time) {
  SampleTime t;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour,
                  &t.minute, &t.second, &rest) != 6)
    return false;
  std::tm tm = ToTm(t);
  const time_t seconds = timegm(&tm);
  std::tm back = {};
  gmtime_r(&seconds, &back);
  // A date that does not exist (2019-02-30) comes back as another one.
  if (t.year < 2000 || t.year > 2063 || t.second > 59 || FromTm(back).day != t.day ||
      FromTm(back).month != t.month || FromTm(back).hour != t.hour ||
      FromTm(back).minute != t.minute)
    return false;
  *time = t;
  return true;
}

SampleTime AddSeconds(const SampleTime& time, long seconds) {
  std::tm tm = ToTm(time);
  const time_t moved = timegm(&tm) + seconds;
  std::tm out = {};
  gmtime_r(&moved, &out);
  return FromTm(out);
}

SampleTime SampleTimeNow() {
  const time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  return FromTm(local);
}

std::string FormatSampleTime(const SampleTime& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::vector<std::string> MakeSampleRound(const SampleTime& time) {
  std::vector<std::string> messages;
  messages.push_back(SingleReport(time));
  for (std::string& message :
       BatchUploadMessages("13800138002", BatchItems({39915000, 116404000}, 3, time), {}))
    messages.push_back(std::move(message));
  // 5 items of 42 bytes behind the 3-byte head: cut inside the first item's
  // data and between the two length bytes of the fourth.
  for (std::string& message : BatchUploadMessages(
           "13800138003", BatchItems({31230400, 121473700}, 5, time), {50, 3 + 42 * 3 + 1}))
    messages.push_back(std::move(message));
  messages.push_back(OwnProtocol(time));
  messages.push_back(TaxiPosition(time));
  for (std::string& record : DriverRecords(time)) messages.push_back(std::move(record));
  return messages;
}

std::string JT808LocationBody(const JT808Fix& fix, const std::string& extraItems) {
  const SampleTime& t = fix.time;
  Bytes b;
  b.BE32(fix.alarm).BE32(fix.status).BE32(fix.lat).BE32(fix.lng).BE16(fix.altitude);
  b.BE16(fix.speedTenths).BE16(fix.direction);
  b.Bcd(t.year % 100).Bcd(t.month).Bcd(t.day).Bcd(t.hour).Bcd(t.minute).Bcd(t.second);
  return b.Raw(extraItems).Str();
}

std::vector<std::string> BatchUploadMessages(const std::string& device,
                                             const std::vector<std::string>& items,
                                             const std::vector<size_t>& cuts) {
  Bytes body;
  body.BE16(static_cast<uint32_t>(items.size())).U8(0);
  for (const std::string& item : items) body.BE16(static_cast<uint32_t>(item.size())).Raw(item);
  const std::string& bytes = body.Str();
  if (cuts.empty()) return {Packet(kKindJT808, kMsgBatchLocation, device, bytes)};
  std::vector<std::string> messages;
  const uint16_t total = static_cast<uint16_t>(cuts.size() + 1);
  size_t from = 0;
  for (uint16_t index = 1; index <= total; ++index) {
    const size_t to = index < total ? cuts[index - 1] : bytes.size();
    messages.push_back(Packet(kKindJT808, kMsgBatchLocation, device, bytes.substr(from, to - from),
                              1, total, index));
    from = to;
  }
  return messages;
}
