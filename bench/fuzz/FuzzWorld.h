// What the processors reach, made fresh for one fuzz input so that no input
// sees what an earlier one left: the device caches (registrations, fences,
// driving areas), the taxi totals, the backlog count, the position document
// writer and the track writer. Each is the process-wide instance of its
// class while the world lives (the newest instance wins).
//
// The devices of the sample traffic can be made known as the running server
// knows them (a registration with a plate, and every marked area in the
// fence state), so that inputs built on the sample traffic reach the code
// that depends on that state, and inputs of other devices the code that
// does without.
//
// When the world ends, what the input produced is drained: the track records
// pushed to the writer are checked as the writer would bind them (device
// number, GNSS time text, blob) and given back to the record pool, and the
// position documents waiting in batches or in the retry list are destroyed.
// A check that fails aborts, which the fuzzer reports as a crash.
// One world at a time, on the fuzzer's thread.
#pragma once

#include <string>
#include <vector>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/SqliteManager.h"

class SqlData;

class FuzzWorld {
 public:
  FuzzWorld() = default;
  ~FuzzWorld();

  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;

  // The sample traffic's devices, and the one of each payload target.
  static constexpr const char* SAMPLE_DEVICES[] = {"13800138001", "13800138002", "13800138003",
                                                   "50010001", "31000001"};

  // The gateway packets that make a device known: its registration (an
  // online message with plate and colour) and one fence information message
  // per marked area type, each with all ten bits of the area state word and
  // a marker type of its own.
  static std::vector<std::string> KnowledgePackets(const std::string& device);
  // The device's knowledge packets through the data server's handlers.
  void KnowDevice(const char* device);
  void KnowSampleDevices();

  // Aborts unless the record is one the writer can store: a device number
  // of 1 to 39 characters, a GNSS time text of 19 characters, and a blob of
  // 28 bytes plus items that fill it exactly.
  static void CheckTrackRecord(SqlData& record);

 private:
  CJT808DevRegisterCache registrations_;
  CFenceAlarmCache fences_;
  CDrivingAreaCache areas_;
  CTaxiStatistic totals_;
  CBatchBacklog backlog_;
  CVehiclePathData paths_;
  SqliteManager writer_;
};
