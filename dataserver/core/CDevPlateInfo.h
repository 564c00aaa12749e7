// The device-plate cache: device number -> plate number and colour, read
// from the relational table "dev_info" through the default pool of the pool
// library. When its thread runs (only when the StartPelmo flag in force is
// set) it loads the table, subscribes to the Redis channel "webnotify" and
// reloads whenever a notice of type 7 (the device list changed) arrives; a
// subscription that cannot start (Redis not up yet) is retried every few
// seconds (xRedisSubscription) until it works or the thread is told to stop.
// Without the thread the map stays empty and every lookup answers with the
// device number itself.
//
// Threads: GetPlate from any thread; Reload on the cache thread and on the
// Redis client library's delivery thread. One lock guards the map and the
// last-lookup pair, so a lookup waits while a reload runs its query. One
// process-wide instance (xSingleInstance).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dataserver/core/tagDevPlateInfo.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

class CDevPlateInfo : public xThread, public xSingleInstance<CDevPlateInfo> {
 public:
  // Notice type of "webnotify" that reloads the table.
  static constexpr uint16_t NOTICE_DEVICE_LIST = 7;

  CDevPlateInfo() = default;
  ~CDevPlateInfo() override = default;

  // Reads "select IDNO,plateIDNO,PlateColor from dev_info" into the map
  // (entries are added or replaced, never removed). A query that cannot run
  // leaves the map as it was. The last-lookup pair is forgotten, so the next
  // lookup sees the new rows.
  void Reload();
  // The plate of the device: the last lookup's answer for the same device,
  // else the map's entry, else the device number (cut to 49 characters) with
  // colour 0.
  tagDevPlateInfo GetPlate(const std::string& device);

  // RedisSubscribeCallback: hands the message to OnMessage of the context.
  // Returns 1.
  static int OnNotify(int reserved, const char* data, int length, void* context);
  // Reloads when the notice type (u16 little-endian at byte 6) is 7;
  // messages of fewer than 8 bytes carry no type and are ignored. Returns 1.
  int OnMessage(int reserved, const char* data, int length);

  void Execute() override;

 private:
  std::map<std::string, tagDevPlateInfo> m_plates;
  xCriticalSection m_lock;
  std::string m_strLastDevice;
  tagDevPlateInfo m_lastPlate;
};
