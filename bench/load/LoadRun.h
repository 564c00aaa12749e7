// One run of the load harness: a real Redis, Trossel and Kelvane (track
// files, `Trace` 0) started from a fresh platform root as an operator runs
// them, JT/T 808 batch uploads published at them, and every stage of the
// road timed from outside: from the designed log and console lines (their
// counts and times), inotify on the CacheData directory and /proc.
//
// A burst: LoadTraffic's uploads published as fast as the publisher goes
// (it must outrun the intakes, and the report shows that it did). The first
// burst finds the programs' record pools empty (every record is a fresh
// allocation); the later ones, a day later each so that each has a day file
// of its own, reuse the records the earlier passes gave back, as a running
// system does, and the goals are checked by the last one. Of each burst
//   - Kelvane's intake: from the first PUBLISH to its last live
//     "CRedisDevStatusCmd::ProcBatchGpsData" log line;
//   - Trossel's intake: from the first PUBLISH until its threads went idle
//     (/proc CPU time; it logs nothing per item), the items being those of
//     its "file ... write gps count is N" line;
//   - the gps cache file write: from the creation of "gps_N.cache.tmp" to
//     its rename (inotify);
//   - the replay: from Kelvane's open of "gps_N.cache" to its close
//     (inotify), the records being those of "cache file ... gps count is N";
//   - the SQLite write pass: Kelvane's console line "deqSQLData size is N
//     write use time T ms";
//   - the reference: the rows of the burst's day file read back and
//     inserted into a fresh file by PlainInsertLoop.
// Optionally a sustained phase follows: the uploads paced at a given rate
// for some minutes, each minute's file, replay and pass reported, and
// whether the road kept up.
//
// With Trossel away (Options::awaySeconds) only Redis and Kelvane run: the
// bursts go out that many seconds apart (start to start), and the report
// shows Kelvane's resident size after each burst's intake, the rows its
// passes wrote without any cache file (its console lines), its peak
// resident size (VmHWM) and how long its stop took.
//
// Runs on the thread that calls Run (the probes and watchers have their own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/load/CacheDirWatch.h"
#include "bench/load/LoadPublisher.h"
#include "bench/load/LoadTraffic.h"
#include "bench/load/LogFollower.h"
#include "bench/load/ProcessProbe.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/RedisServer.h"
#include "tests/support/TempPlatformRoot.h"

class LoadRun {
 public:
  struct Options {
    size_t items = 500000;  // of each burst
    int bursts = 2;
    int devices = 3000;
    int connections = 4;
    double splitShare = 0.2;
    uint32_t seed = 1;
    double sustainRate = 0;  // items per second of the sustained phase; 0: none
    int sustainMinutes = 5;
    int flushMs = 0;  // Trossel's cache file interval (0: its designed minute)
    int awaySeconds = 0;  // > 0: Trossel not started, bursts this far apart
  };

  explicit LoadRun(const Options& options);
  ~LoadRun();

  // Runs everything and prints the report; 0 when every stage was measured.
  int Run();

 private:
  // One stage's figures.
  struct Stage {
    std::string name;
    uint64_t count = 0;  // items, records or rows
    int64_t fromMs = -1;
    int64_t toMs = -1;
    uint64_t peakRss = 0;
    double cores = 0;
    double Seconds() const { return toMs > fromMs ? (toMs - fromMs) / 1000.0 : 0; }
    double Rate() const { return Seconds() > 0 ? count / Seconds() : 0; }
  };
  // Batch-item log lines of one thread of Kelvane.
  struct ThreadLines {
    uint64_t count = 0;
    int64_t lastMs = -1;
  };
  struct Flush {
    std::string name;
    uint64_t count;
    int64_t ms;
  };
  struct Replay {
    std::string name;
    uint64_t count;
    int64_t ms;
    uint32_t threadId;
  };
  struct Pass {
    uint64_t rows;
    int64_t durationMs;
    int64_t endMs;  // to the second
  };

  // The figures of one burst.
  struct BurstFigures {
    std::string label;
    std::string date;  // of the items and so of the day file
    LoadPublisher::Result publish;
    std::vector<Stage> stages;  // both intakes, the cache file write, the replay, the pass
    Stage plainLoop;
    uint64_t dayRows = 0;
    double kelvaneBusyEndSeconds = 0;  // the intake's end seen through /proc, as a check
  };

  bool Setup();
  // Publishes options_.items items of `day` at once and measures every
  // stage up to the pass that stores them, then the plain loop.
  bool Burst(const std::string& label, const SampleTime& day);
  bool Sustain();
  // The bursts without Trossel; then waits (a bounded time) until Kelvane's
  // own passes have written every item.
  bool AwayBursts();
  void ReportAway() const;
  uint64_t RowsWritten() const;
  void StopPrograms();
  void Report() const;

  void PollLogs();
  void OnKelvaneLog(std::string_view line);
  void OnKelvaneConsole(std::string_view line);
  void OnTrosselLog(std::string_view line);
  bool IsReplayThread(uint32_t threadId) const;
  Stage Window(const std::string& name, const ProcessProbe& probe, uint64_t count, int64_t fromMs,
               int64_t toMs) const;
  // Cache file stages of file `index` (0 = the burst's): write, replay, pass.
  bool FileStages(size_t index, Stage* write, Stage* replay, Stage* pass, int64_t limitSeconds);
  LoadPublisher::Target PublishTarget() const;
  // Subscribers every PUBLISH reaches: Kelvane, and Trossel unless away.
  int Receivers() const;

  Options options_;
  SampleTime day_;
  RedisServer redis_{"load-Pwd_4747"};
  TempPlatformRoot root_{"Kelvane"};
  std::unique_ptr<ProgramProcess> kelvane_;
  std::unique_ptr<ProgramProcess> trossel_;
  std::unique_ptr<ProcessProbe> kelvaneProbe_;
  std::unique_ptr<ProcessProbe> trosselProbe_;
  CacheDirWatch cacheWatch_;
  std::unique_ptr<LogFollower> kelvaneLog_;
  std::unique_ptr<LogFollower> kelvaneConsole_;
  std::unique_ptr<LogFollower> trosselLog_;
  std::unique_ptr<LoadTraffic> traffic_;

  std::map<uint32_t, ThreadLines> batchLines_;
  std::vector<Flush> flushes_;
  std::vector<Replay> replays_;
  std::vector<Pass> passes_;

  // Results.
  std::vector<BurstFigures> bursts_;
  struct Cycle {
    Stage write, replay, pass;
    int64_t lagMs;  // from the file's rename to the start of its replay
    uint64_t kelvaneRss, trosselRss;  // after the pass, at the flush
  };
  std::vector<Cycle> cycles_;
  // Trossel away: one burst's figures, times from the first burst's start.
  struct AwayBurst {
    double startSeconds;
    uint64_t items;
    double intakeSeconds;  // from its first PUBLISH until Kelvane went idle
    uint64_t rssAfter;     // Kelvane's resident size then
    uint64_t rowsWritten;  // by then, over the run
  };
  std::vector<AwayBurst> awayBursts_;
  uint64_t awayRssBefore_ = 0;
  double awayAllWrittenSeconds_ = -1;  // when the passes had written every item
  LoadPublisher::Result sustainPublish_;
  bool sustainRan_ = false;
  double stopSeconds_[2] = {-1, -1};  // Trossel, Kelvane
  uint64_t peakRss_[2] = {0, 0};
};
