// One run of the load harness (see LoadRun.h).
#include "bench/load/LoadRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/PlainInsertLoop.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The sampling interval, in ms, of both process probes.
constexpr int kProbeIntervalMs = 5;
// A process counts as busy while it used this many cores over the window.
constexpr int64_t kBusyWindowMs = 50;
// Over the 50 ms window, 0.5 cores is 25 ms of CPU time.
constexpr double kBusyCores = 0.5;
// Passed with the two constants above to every BusyEnd call.
constexpr int64_t kQuietMs = 1000;
// Uploads of the sustained phase are built and published in slices.
constexpr int kSliceSeconds = 10;

// Kelvane's log line for each batch upload; these lines are counted per thread.
constexpr std::string_view kBatchLine = "CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=";
// Kelvane's replay line, "cache file <name> gps count is <n>".
constexpr std::string_view kReplayLine = "cache file ";
constexpr std::string_view kReplayCount = " gps count is ";
// Trossel's flush line, "file <path> write gps count is <n>".
constexpr std::string_view kFlushLine = "file ";
constexpr std::string_view kFlushCount = " write gps count is ";
// Kelvane's console line, "deqSQLData size is <rows>  write use time <ms>".
constexpr std::string_view kPassLine = "deqSQLData size is ";
constexpr std::string_view kPassTime = "  write use time ";

// substr clamps to the text, so a text shorter than start compares unequal instead of throwing.
bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// Reads the leading digits only: "42 ms" gives 42, and a text that starts with no digit gives 0.
uint64_t Number(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A line text "<start><head><marker><number>...": its head and number.
bool SplitLine(std::string_view text, std::string_view start, std::string_view marker,
               std::string_view* head, uint64_t* number) {
  // For example, "cache file gps_1.cache gps count is 42" with kReplayLine and kReplayCount gives
  // the head "gps_1.cache" and the number 42.
  if (!StartsWith(text, start)) return false;
  text.remove_prefix(start.size());
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return false;
  *head = text.substr(0, at);
  *number = Number(text.substr(at + marker.size()));
  return true;
}

// Binary megabytes: 1048576 bytes make 1.0.
double Megabytes(uint64_t bytes) { return bytes / 1048576.0; }

}  // namespace

// day_ is taken once; every burst, away burst and sustained slice dates its items from it.
LoadRun::LoadRun(const Options& options) : options_(options), day_(SampleTimeNow()) {}

// Stops the watch thread and both probes before the objects they use are destroyed; Stop on a
// watch that never started does nothing.
LoadRun::~LoadRun() {
  cacheWatch_.Stop();
  if (kelvaneProbe_) kelvaneProbe_->Stop();
  if (trosselProbe_) trosselProbe_->Stop();
}

int LoadRun::Run() {
  // Every burst but the last one goes to an earlier day, so that each has
  // a day file of its own; the first finds the programs' record pools
  // empty, the later ones find them filled by the first.
  bool ok = Setup();
  // In away mode only Kelvane runs, and neither the dated bursts nor the sustained phase take
  // place.
  if (options_.awaySeconds > 0) {
    ok = ok && AwayBursts();
    StopPrograms();
    ReportAway();
    if (!ok) std::fprintf(stderr, "zorv-load: the run did not complete, see above\n");
    return ok ? 0 : 1;
  }
  for (int i = 0; ok && i < options_.bursts; ++i) {
    const std::string label = "burst " + std::to_string(i + 1) + (i == 0 ? " (cold)" : " (warm)");
    // Burst i goes back bursts - 1 - i days: with 3 bursts, the first is two days back and the
    // last is on day_.
    ok = Burst(label, AddSeconds(day_, -86400L * (options_.bursts - 1 - i)));
  }
  // The sustained phase runs only after every burst has succeeded.
  if (ok && options_.sustainRate > 0) ok = Sustain();
  // The programs are stopped even after a failure, so the report still has stop times and peak
  // RSS.
  StopPrograms();
  Report();
  if (!ok) std::fprintf(stderr, "zorv-load: the run did not complete, see above\n");
  return ok ? 0 : 1;
}

bool LoadRun::Setup() {
  if (!redis_.Start()) {
    std::fprintf(stderr, "zorv-load: redis-server did not start\n");
    return false;
  }
  // A subscriber that falls behind is measured, not disconnected.
  redis_.Command({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"});
  ProgramProcess::Install(root_, "Kelvane");
  ProgramProcess::Install(root_, "Trossel");
  // The programs reach the harness's own redis-server through this file, with its port and
  // password.
  root_.WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(redis_.Port()) +
                                      "\nPwd=" + redis_.Password() + "\nDB=0\n[Trace]\nMongoDB=0\n");
  root_.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
  // The mutex scope carries the harness's pid, so two harness processes get different scopes.
  std::vector<std::string> environment = {"ZORV_MUTEX_SCOPE=load-" + std::to_string(getpid()) +
                                          "/"};
  if (options_.flushMs > 0)
    environment.push_back("ZORV_TEST_CACHE_FLUSH_MS=" + std::to_string(options_.flushMs));
  kelvane_ = std::make_unique<ProgramProcess>(root_, "Kelvane", std::vector<std::string>{"-debug"},
                                              environment, false);
  // In away mode Trossel gets no process, probe, log follower or cache watch; later code checks
  // away or the pointers before using them.
  const bool away = options_.awaySeconds > 0;
  if (!away)
    trossel_ = std::make_unique<ProgramProcess>(root_, "Trossel",
                                                std::vector<std::string>{"-debug"}, environment,
                                                false);
  if (!kelvane_->Started() || (!away && !trossel_->Started())) {
    std::fprintf(stderr, "zorv-load: the programs did not start\n");
    return false;
  }
  kelvaneProbe_ = std::make_unique<ProcessProbe>(kelvane_->Pid(), kProbeIntervalMs);
  kelvaneProbe_->Start();
  if (!away) {
    trosselProbe_ = std::make_unique<ProcessProbe>(trossel_->Pid(), kProbeIntervalMs);
    trosselProbe_->Start();
  }
  // Waits up to 60 s until NUMSUB reports Receivers() subscribers on the channel; on timeout the
  // programs' output is printed.
  const std::string subscribers = "GW_NOTIFY_\n" + std::to_string(Receivers());
  if (!WaitFor([&] { return redis_.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) == subscribers; },
               60s)) {
    std::fprintf(stderr, "zorv-load: the programs did not subscribe to GW_NOTIFY_\n%s%s",
                 kelvane_->Output().c_str(), away ? "" : trossel_->Output().c_str());
    return false;
  }
  // The cache directory is waited for up to 10 s before it is watched; in away mode it is not
  // watched at all.
  const std::string cacheDir = root_.Native("drives/c/gZORVStore/CacheData");
  if (!away && (!WaitFor([&] { return std::filesystem::is_directory(cacheDir); }, 10s) ||
                !cacheWatch_.Start(cacheDir))) {
    std::fprintf(stderr, "zorv-load: cannot watch %s\n", cacheDir.c_str());
    return false;
  }
  kelvaneLog_ = std::make_unique<LogFollower>(root_.Native("Kelvane/Log"));
  kelvaneConsole_ = std::make_unique<LogFollower>(kelvane_->OutputPath());
  if (!away) trosselLog_ = std::make_unique<LogFollower>(root_.Native("Trossel/Log"));
  // The traffic generator is built last, from the run options.
  LoadTraffic::Options traffic;
  traffic.devices = options_.devices;
  traffic.connections = options_.connections;
  traffic.splitShare = options_.splitShare;
  traffic.seed = options_.seed;
  traffic_ = std::make_unique<LoadTraffic>(traffic);
  std::printf("root %s, redis on port %d\n", root_.Root().c_str(), redis_.Port());
  std::fflush(stdout);
  return true;
}

void LoadRun::PollLogs() {
  // Each follower hands its new lines to the handler for that log; Trossel's log has no follower
  // in away mode.
  kelvaneLog_->Poll([this](std::string_view line) { OnKelvaneLog(line); });
  kelvaneConsole_->Poll([this](std::string_view line) { OnKelvaneConsole(line); });
  if (trosselLog_) trosselLog_->Poll([this](std::string_view line) { OnTrosselLog(line); });
}

void LoadRun::OnKelvaneLog(std::string_view line) {
  LogFollower::Prefix prefix;
  // A line without a parsable prefix is ignored.
  if (!LogFollower::ParsePrefix(line, &prefix)) return;
  // Per thread, only the count and the time of the latest line are kept; Burst compares the counts
  // before and after publishing.
  if (StartsWith(prefix.text, kBatchLine)) {
    ThreadLines& lines = batchLines_[prefix.threadId];
    ++lines.count;
    lines.lastMs = prefix.ms;
    return;
  }
  std::string_view name;
  uint64_t count = 0;
  // Each replay line records the file name, its count, its time and the thread that logged it.
  if (SplitLine(prefix.text, kReplayLine, kReplayCount, &name, &count))
    replays_.push_back(Replay{std::string(name), count, prefix.ms, prefix.threadId});
}

void LoadRun::OnKelvaneConsole(std::string_view line) {
  LogFollower::Prefix prefix;
  std::string_view rows;
  uint64_t milliseconds = 0;
  // rows is the text before the time marker, so Number reads its leading row count.
  if (LogFollower::ParsePrefix(line, &prefix) &&
      SplitLine(prefix.text, kPassLine, kPassTime, &rows, &milliseconds))
    passes_.push_back(Pass{Number(rows), static_cast<int64_t>(milliseconds), prefix.ms});
}

void LoadRun::OnTrosselLog(std::string_view line) {
  LogFollower::Prefix prefix;
  std::string_view path;
  uint64_t count = 0;
  if (!LogFollower::ParsePrefix(line, &prefix) ||
      !SplitLine(prefix.text, kFlushLine, kFlushCount, &path, &count))
    return;
  // "C:\gZORVStore\CacheData\gps_1.cache": the name after the last backslash.
  const size_t slash = path.rfind('\\');
  // A path without a backslash is kept whole.
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  flushes_.push_back(Flush{std::string(path), count, prefix.ms});
}

// A thread counts as a replay thread once it has logged any replay line; Burst leaves its batch
// lines out of the live count.
bool LoadRun::IsReplayThread(uint32_t threadId) const {
  for (const Replay& replay : replays_) {
    if (replay.threadId == threadId) return true;
  }
  return false;
}

// cores is CPU ms over wall ms, for example 1500 CPU ms over 1000 ms gives 1.5; when toMs is not
// after fromMs, cores keeps its default.
LoadRun::Stage LoadRun::Window(const std::string& name, const ProcessProbe& probe, uint64_t count,
                               int64_t fromMs, int64_t toMs) const {
  Stage stage;
  stage.name = name;
  stage.count = count;
  stage.fromMs = fromMs;
  stage.toMs = toMs;
  stage.peakRss = probe.PeakRss(fromMs, toMs);
  if (toMs > fromMs) stage.cores = probe.CpuMs(fromMs, toMs) / static_cast<double>(toMs - fromMs);
  return stage;
}

// index counts Trossel's flush lines since the start of the run, from 0; each wait gives up after
// limitSeconds, and the pass wait after five times that.
bool LoadRun::FileStages(size_t index, Stage* write, Stage* replay, Stage* pass,
                         int64_t limitSeconds) {
  const auto limit = std::chrono::seconds(limitSeconds);
  if (!WaitFor([&] { PollLogs(); return flushes_.size() > index; }, limit)) {
    std::fprintf(stderr, "zorv-load: Trossel wrote no gps cache file %zu\n", index + 1);
    return false;
  }
  const Flush flush = flushes_[index];
  // The log line may be read before the watch thread has read the rename.
  int64_t renamed = -1;
  // The search starts 1 s before the flush line's time, since the log time and the watch time come
  // from separate reads of the clock.
  if (!WaitFor(
          [&] {
            renamed = cacheWatch_.First(CacheDirWatch::kMovedIn, flush.name, flush.ms - 1000);
            return renamed >= 0;
          },
          5s)) {
    std::fprintf(stderr, "zorv-load: no rename to %s was seen\n", flush.name.c_str());
    return false;
  }
  // The .tmp creation taken is the last one at or before the rename.
  const int64_t created = cacheWatch_.Last(CacheDirWatch::kCreated, flush.name + ".tmp", renamed);
  *write = Window("gps cache file write", *trosselProbe_, flush.count, created, renamed);

  // The replay ends with its count line: Kelvane holds the file open after
  // it, until the file is deleted or cut.
  int64_t opened = -1;
  int64_t closed = -1;
  const Replay* done = nullptr;
  // The loop keeps the last replay line of that name at or after the rename, and the first open of
  // the file after the rename.
  if (!WaitFor(
          [&] {
            PollLogs();
            opened = cacheWatch_.First(CacheDirWatch::kOpened, flush.name, renamed);
            for (const Replay& r : replays_) {
              if (r.name == flush.name && r.ms >= renamed) done = &r;
            }
            if (opened < 0 || done == nullptr) return false;
            // The replay ends at the later of the open and the count line.
            closed = std::max(opened, done->ms);
            return true;
          },
          limit)) {
    std::fprintf(stderr, "zorv-load: Kelvane did not replay %s\n", flush.name.c_str());
    return false;
  }
  *replay = Window("replay", *kelvaneProbe_, done->count, opened, closed);

  // The write pass that follows the replay (its line carries the second of
  // its end only; the pass itself begins as the replay hands over).
  const Pass* found = nullptr;
  if (!WaitFor(
          [&] {
            PollLogs();
            for (const Pass& p : passes_) {
              // The pass line's time has whole-second resolution, so adding 999 ms lets a pass
              // that ended within the same second as the replay match.
              if (p.endMs + 999 >= closed) {
                found = &p;
                break;
              }
            }
            return found != nullptr;
          },
          std::chrono::seconds(limitSeconds * 5))) {
    std::fprintf(stderr, "zorv-load: no write pass followed the replay of %s\n",
                 flush.name.c_str());
    return false;
  }
  *pass = Window("SQLite write pass", *kelvaneProbe_, found->rows, closed,
                 closed + found->durationMs);
  return true;
}

// Publishes one burst dated day, waits for both intakes to go idle, times the file, replay and
// pass stages, and adds a plain insert loop over the day file as the reference.
bool LoadRun::Burst(const std::string& label, const SampleTime& day) {
  BurstFigures figures;
  figures.label = label;
  figures.date = FormatSampleTime(day).substr(0, 10);
  std::vector<LoadMessage> messages = traffic_->Make(options_.items, day);
  PollLogs();
  // The index of the next flush; the burst's own file comes after the primer's, if there is one.
  size_t file = flushes_.size();
  if (file > 0) {
    // Trossel writes its file at the first look after its interval has
    // passed: one upload of the day before, and its file stored, start the
    // interval just before the burst, so that one file takes the whole burst.
    const LoadPublisher::Result primer =
        LoadPublisher(PublishTarget()).Publish(traffic_->Make(1, AddSeconds(day, -86400)), 0, 2);
    Stage write, replay, pass;
    // The primer's own file must come through all stages first, so the burst's file is the one
    // after it.
    if (!primer.ok || !FileStages(file, &write, &replay, &pass, 180)) return false;
    ++file;
  }
  std::this_thread::sleep_for(1s);  // the programs idle before the clock starts
  PollLogs();
  // The per-thread line counts are saved, so only the lines this burst adds are counted.
  std::map<uint32_t, uint64_t> linesBefore;
  for (const auto& thread : batchLines_) linesBefore[thread.first] = thread.second.count;
  std::printf("%s: publishing %zu items of %s in %zu messages over %d connections\n",
              label.c_str(), options_.items, figures.date.c_str(), messages.size(),
              options_.connections);
  std::fflush(stdout);
  LoadPublisher::Result& publish = figures.publish;
  // Unpaced, with each PUBLISH expected to reach both programs.
  publish = LoadPublisher(PublishTarget()).Publish(messages, 0, 2);
  // The messages are freed before the idle wait, so their memory is not held during the
  // measurement.
  messages.clear();
  messages.shrink_to_fit();
  if (!publish.ok) {
    std::fprintf(stderr, "zorv-load: %s\n", publish.error.c_str());
    return false;
  }
  // Both intakes have drained their queues once their threads are idle.
  int64_t kelvaneEnd = -1;
  int64_t trosselEnd = -1;
  // Waits up to 600 s until both probes report a busy end after the first PUBLISH.
  if (!WaitFor(
          [&] {
            kelvaneEnd = kelvaneProbe_->BusyEnd(publish.startMs, kBusyWindowMs, kBusyCores, kQuietMs);
            trosselEnd = trosselProbe_->BusyEnd(publish.startMs, kBusyWindowMs, kBusyCores, kQuietMs);
            return kelvaneEnd >= 0 && trosselEnd >= 0;
          },
          600s)) {
    std::fprintf(stderr, "zorv-load: the intakes did not go idle\n");
    return false;
  }
  PollLogs();
  int64_t liveLast = -1;
  uint64_t live = 0;
  // Live items are the batch lines each non-replay thread added during the burst; the stage ends
  // at the latest of those lines.
  for (const auto& thread : batchLines_) {
    const uint64_t added = thread.second.count - linesBefore[thread.first];
    if (IsReplayThread(thread.first) || added == 0) continue;
    live += added;
    liveLast = std::max(liveLast, thread.second.lastMs);
  }
  figures.kelvaneBusyEndSeconds = (kelvaneEnd - publish.startMs) / 1000.0;
  figures.stages.push_back(Window("Kelvane intake (live items)", *kelvaneProbe_, live,
                                  publish.startMs, liveLast));
  Stage write, replay, pass;
  // Trossel writes its file within a minute.
  if (!FileStages(file, &write, &replay, &pass, 180)) return false;
  // The file can hold fewer items than were published when Trossel's interval ended during the
  // burst.
  if (write.count < publish.items)
    std::printf("note: Trossel's file holds %llu of the %llu items (its minute ended within the "
                "burst); the figures of the later stages cover that file only\n",
                static_cast<unsigned long long>(write.count),
                static_cast<unsigned long long>(publish.items));
  // Trossel's intake runs from the first PUBLISH to its busy end and counts the items kept in its
  // file.
  figures.stages.push_back(Window("Trossel intake (items kept)", *trosselProbe_, write.count,
                                  publish.startMs, trosselEnd));
  figures.stages.push_back(write);
  figures.stages.push_back(replay);
  figures.stages.push_back(pass);

  // The reference: the same rows into a fresh day file.
  std::vector<std::string> schema;
  std::vector<PlainRow> rows;
  const std::string name = figures.date + ".dat";
  const std::string dayPath = root_.Native("drives/c/gZORVStore/TraceData/" + name);
  std::string error;
  // The day file the programs wrote gives both the schema and the rows for the reference insert.
  if (!ReadDayFile(dayPath, &schema, &rows, &error)) {
    std::fprintf(stderr, "zorv-load: cannot read %s: %s\n", dayPath.c_str(), error.c_str());
    return false;
  }
  figures.dayRows = rows.size();
  const std::string referenceDir = root_.Native("drives/c/reference");
  std::filesystem::create_directories(referenceDir);
  const PlainInsertResult plain = PlainInsertLoop(referenceDir + "/" + name, schema, rows);
  if (!plain.ok) {
    std::fprintf(stderr, "zorv-load: the plain insert loop failed\n");
    return false;
  }
  figures.plainLoop.name = "plain insert loop (reference)";
  figures.plainLoop.count = rows.size();
  figures.plainLoop.fromMs = 0;
  // Seconds are rounded to the nearest ms: 1.2345 s gives 1235 ms.
  figures.plainLoop.toMs = static_cast<int64_t>(plain.seconds * 1000 + 0.5);
  bursts_.push_back(std::move(figures));
  return true;
}

// Bursts start awaySeconds apart, measured from the first, all dated day_ and each expected to
// reach one subscriber; the run then waits for Kelvane's passes to write every item.
bool LoadRun::AwayBursts() {
  PollLogs();
  // Kelvane's peak RSS over the last second before the first burst.
  awayRssBefore_ = kelvaneProbe_->PeakRss(LoadPublisher::NowMs() - 1000, LoadPublisher::NowMs());
  const int64_t firstMs = LoadPublisher::NowMs();
  uint64_t published = 0;
  for (int i = 0; i < options_.bursts; ++i) {
    std::vector<LoadMessage> messages = traffic_->Make(options_.items, day_);
    // If a burst's publish and idle wait outran the spacing, the next one starts at once instead
    // of sleeping.
    const int64_t startMs = firstMs + int64_t{1000} * options_.awaySeconds * i;
    if (LoadPublisher::NowMs() < startMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(startMs - LoadPublisher::NowMs()));
    std::printf("burst %d of %d: publishing %zu items, Trossel away\n", i + 1, options_.bursts,
                options_.items);
    std::fflush(stdout);
    const LoadPublisher::Result publish =
        LoadPublisher(PublishTarget()).Publish(messages, 0, Receivers());
    messages.clear();
    messages.shrink_to_fit();
    if (!publish.ok) {
      std::fprintf(stderr, "zorv-load: %s\n", publish.error.c_str());
      return false;
    }
    published += publish.items;
    int64_t end = -1;
    if (!WaitFor(
            [&] {
              end = kelvaneProbe_->BusyEnd(publish.startMs, kBusyWindowMs, kBusyCores, kQuietMs);
              return end >= 0;
            },
            600s)) {
      std::fprintf(stderr, "zorv-load: Kelvane's intake did not go idle\n");
      return false;
    }
    // The record keeps the start offset, the items, the intake time, the peak RSS in the last 100
    // ms of the intake and the rows written so far.
    PollLogs();
    awayBursts_.push_back(AwayBurst{(publish.startMs - firstMs) / 1000.0, publish.items,
                                    (end - publish.startMs) / 1000.0,
                                    kelvaneProbe_->PeakRss(end - 100, end), RowsWritten()});
  }
  // Kelvane's first pass without a file comes two minutes after the first
  // item at most; give it that and a few minutes of passes.
  const auto limit = std::chrono::seconds(
      std::max<int64_t>(0, 120 - options_.awaySeconds * (options_.bursts - 1)) + 180);
  // For example, with awaySeconds 30 and 3 bursts the limit is 120 - 60 + 180 = 240 s; if it
  // passes, awayAllWrittenSeconds_ is left unchanged.
  if (WaitFor([&] { PollLogs(); return RowsWritten() >= published; }, limit))
    awayAllWrittenSeconds_ = (LoadPublisher::NowMs() - firstMs) / 1000.0;
  return true;
}

// The sum of the rows of every pass line seen so far.
uint64_t LoadRun::RowsWritten() const {
  uint64_t rows = 0;
  for (const Pass& pass : passes_) rows += pass.rows;
  return rows;
}

void LoadRun::ReportAway() const {
  std::printf("\n== Trossel away: %d bursts of %zu items, %d s apart, %d devices ==\n",
              options_.bursts, options_.items, options_.awaySeconds, options_.devices);
  std::printf("Kelvane before the first burst: %.0f MB\n", Megabytes(awayRssBefore_));
  std::printf("%6s %8s %10s %12s %14s\n", "burst", "at s", "intake s", "Kelvane", "rows written");
  for (size_t i = 0; i < awayBursts_.size(); ++i) {
    const AwayBurst& b = awayBursts_[i];
    std::printf("%6zu %8.1f %10.1f %9.0f MB %14llu\n", i + 1, b.startSeconds, b.intakeSeconds,
                Megabytes(b.rssAfter), static_cast<unsigned long long>(b.rowsWritten));
  }
  if (awayAllWrittenSeconds_ >= 0) {
    std::printf("every item written by Kelvane's passes %.0f s after the first burst began\n",
                awayAllWrittenSeconds_);
  } else {
    std::printf("%llu rows written before the stop: the rest waited in memory\n",
                static_cast<unsigned long long>(RowsWritten()));
  }
  // Index 1 is Kelvane, in the order StopPrograms uses.
  std::printf("peak RSS over the run (VmHWM): Kelvane %.0f MB\n", Megabytes(peakRss_[1]));
  std::printf("stopped after SIGTERM in %.1f s\n", stopSeconds_[1]);
  std::fflush(stdout);
}

// Trossel is not started in away mode, so only Kelvane subscribes then.
int LoadRun::Receivers() const { return options_.awaySeconds > 0 ? 1 : 2; }

// Every publisher goes to the harness's redis-server with the run's connection count; the host,
// channel and window keep Target's defaults.
LoadPublisher::Target LoadRun::PublishTarget() const {
  LoadPublisher::Target target;
  target.port = redis_.Port();
  target.password = redis_.Password();
  target.connections = options_.connections;
  return target;
}

bool LoadRun::Sustain() {
  sustainRan_ = true;
  // For example, 5000 items/s gives 50000 items for a 10 s slice; at 3 minutes there are 180 / 10
  // = 18 slices.
  const size_t sliceItems =
      static_cast<size_t>(options_.sustainRate * kSliceSeconds + 0.5);
  const int slices = options_.sustainMinutes * 60 / kSliceSeconds;
  std::printf("sustained: %.0f items/s for %d minutes\n", options_.sustainRate,
              options_.sustainMinutes);
  std::fflush(stdout);
  PollLogs();
  const size_t firstFile = flushes_.size();
  // The next slice is built on another thread while the current one publishes; get waits before
  // the next build is launched, so only one build runs at a time.
  std::future<std::vector<LoadMessage>> next =
      std::async(std::launch::async, [&] { return traffic_->Make(sliceItems, day_); });
  for (int slice = 0; slice < slices; ++slice) {
    std::vector<LoadMessage> messages = next.get();
    if (slice + 1 < slices)
      next = std::async(std::launch::async, [&] { return traffic_->Make(sliceItems, day_); });
    const LoadPublisher::Result result =
        LoadPublisher(PublishTarget()).Publish(messages, options_.sustainRate, 2);
    if (!result.ok) {
      std::fprintf(stderr, "zorv-load: %s\n", result.error.c_str());
      return false;
    }
    // The phase runs from the first slice's first send to the last slice's last reply.
    if (slice == 0) sustainPublish_.startMs = result.startMs;
    sustainPublish_.endMs = result.endMs;
    sustainPublish_.items += result.items;
    sustainPublish_.messages += result.messages;
    sustainPublish_.shortDeliveries += result.shortDeliveries;
    PollLogs();
  }
  sustainPublish_.ok = true;
  // Every file up to the one that holds the last items, with its replay and pass.
  for (size_t index = firstFile;; ++index) {
    // Each cycle covers one cache file written since the phase began, with its replay and its
    // pass.
    Cycle cycle;
    if (!FileStages(index, &cycle.write, &cycle.replay, &cycle.pass, 180)) return false;
    // The lag is the time from the rename that ends the file's write to Kelvane's open for its
    // replay.
    cycle.lagMs = cycle.replay.fromMs - cycle.write.toMs;
    cycle.kelvaneRss = cycle.pass.peakRss;
    cycle.trosselRss = cycle.write.peakRss;
    cycles_.push_back(cycle);
    std::printf("file %zu: %llu records, replay lag %.1f s, pass %llu rows in %.1f s\n",
                index + 1, static_cast<unsigned long long>(cycle.write.count), cycle.lagMs / 1000.0,
                static_cast<unsigned long long>(cycle.pass.count), cycle.pass.Seconds());
    std::fflush(stdout);
    // The loop stops after the first file whose flush line comes after the last reply, so that
    // file is included.
    if (flushes_[index].ms > sustainPublish_.endMs) break;
  }
  return true;
}

void LoadRun::StopPrograms() {
  // Index 0 is Trossel and 1 is Kelvane, the indexes used by peakRss_ and stopSeconds_; in away
  // mode Trossel's entry is null and is skipped.
  ProgramProcess* programs[2] = {trossel_.get(), kelvane_.get()};
  ProcessProbe* probes[2] = {trosselProbe_.get(), kelvaneProbe_.get()};
  for (int i = 0; i < 2; ++i) {
    if (programs[i] == nullptr) continue;
    // The peak RSS is read before the signal, while the process still exists.
    peakRss_[i] = probes[i]->PeakRssSoFar();
    const auto start = std::chrono::steady_clock::now();
    programs[i]->Signal(SIGTERM);
    // The stop time is recorded only when the process exits within 120 s.
    if (programs[i]->WaitExit(120s) >= 0)
      stopSeconds_[i] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

void LoadRun::Report() const {
  std::printf("\n== load run: %zu items a burst, %d devices, %d connections, split share %.2f ==\n",
              options_.items, options_.devices, options_.connections, options_.splitShare);
  const auto print = [](const Stage& s) {
    std::printf("%-32s %10llu %8.3f %12.0f %7.0f MB %6.2f\n", s.name.c_str(),
                static_cast<unsigned long long>(s.count), s.Seconds(), s.Rate(),
                Megabytes(s.peakRss), s.cores);
  };
  for (const BurstFigures& burst : bursts_) {
    const LoadPublisher::Result& publish = burst.publish;
    // The publish rate of a burst runs from its first send to its last reply.
    const double seconds = (publish.endMs - publish.startMs) / 1000.0;
    std::printf("\n%s, day %s: published %llu items in %llu messages in %.2f s = %.0f items/s%s\n",
                burst.label.c_str(), burst.date.c_str(),
                static_cast<unsigned long long>(publish.items),
                static_cast<unsigned long long>(publish.messages), seconds,
                seconds > 0 ? publish.items / seconds : 0.0,
                publish.shortDeliveries > 0 ? " (some messages reached fewer than 2 subscribers)"
                                            : "");
    std::printf("%-32s %10s %8s %12s %10s %6s\n", "stage", "count", "seconds", "per second",
                "peak RSS", "cores");
    for (const Stage& stage : burst.stages) print(stage);
    std::printf("%-32s %10llu %8.3f %12.0f\n", burst.plainLoop.name.c_str(),
                static_cast<unsigned long long>(burst.plainLoop.count), burst.plainLoop.Seconds(),
                burst.plainLoop.Rate());
    std::printf("(Kelvane's intake ended %.3f s after the first PUBLISH by /proc, the way "
                "Trossel's is timed; the day file holds %llu rows)\n",
                burst.kelvaneBusyEndSeconds, static_cast<unsigned long long>(burst.dayRows));
  }
  std::printf("\npeak RSS over the run (VmHWM): Trossel %.0f MB, Kelvane %.0f MB\n",
              Megabytes(peakRss_[0]), Megabytes(peakRss_[1]));
  std::printf("stopped after SIGTERM in %.1f s (Trossel) and %.1f s (Kelvane)\n", stopSeconds_[0],
              stopSeconds_[1]);

  if (!bursts_.empty()) {
    const BurstFigures& burst = bursts_.back();
    const std::vector<Stage>& stages = burst.stages;
    // The stages follow Burst's push order: 0 Kelvane intake, 1 Trossel intake, 2 file write, 3
    // replay, 4 SQLite pass.
    const Stage& pass = stages[4];
    std::printf("\ngoals, by %s:\n", burst.label.c_str());
    // The goals are judged on the last burst only.
    const double passRatio = pass.Rate() / burst.plainLoop.Rate();
    std::printf("  SQLite pass / plain loop         %6.2f (>= 0.80) %s\n", passRatio,
                passRatio >= 0.8 ? "met" : "MISSED");
    size_t slowest = 0;
    // Each of the first four stages should run at least twice the pass's rate, and the slowest of
    // them is tracked for the bottleneck line.
    for (size_t i = 0; i < 4; ++i) {
      const double ratio = stages[i].Rate() / pass.Rate();
      std::printf("  %-32s %6.2f x the SQLite pass (>= 2) %s\n", stages[i].name.c_str(), ratio,
                  ratio >= 2 ? "met" : "MISSED");
      if (stages[i].Rate() < stages[slowest].Rate()) slowest = i;
    }
    // Only the two intakes are held to 250000 items/s.
    for (size_t i = 0; i < 2; ++i) {
      std::printf("  %-32s %8.0f items/s (>= 250000) %s\n", stages[i].name.c_str(),
                  stages[i].Rate(), stages[i].Rate() >= 250000 ? "met" : "MISSED");
    }
    // Above 1, the publisher was faster than either intake, so the intakes set the pace.
    const double publisher =
        burst.publish.items / ((burst.publish.endMs - burst.publish.startMs) / 1000.0);
    std::printf("  publisher / faster intake        %6.2f (> 1: the intakes were the limit)\n",
                publisher / std::max(stages[0].Rate(), stages[1].Rate()));
    // Every batch item is written twice (live and replayed), so per item the
    // pass writes two rows.
    const bool sqlite = pass.Rate() / 2 <= stages[slowest].Rate();
    // The pass is named the bottleneck when its item rate, half its row rate, is at or below the
    // slowest other stage.
    std::printf("\nbottleneck: %s (%.0f items/s, the pass at %.0f rows/s = %.0f items/s)\n",
                sqlite ? "the SQLite write pass" : stages[slowest].name.c_str(),
                sqlite ? pass.Rate() / 2 : stages[slowest].Rate(), pass.Rate(), pass.Rate() / 2);
    // Per minute of traffic at R items/s, Kelvane replays the minute's file
    // (60 R records) and then writes its pass (120 R rows: every item live
    // and replayed), one after the other; the intakes and the cache file
    // write run beside them. The backlog does not grow while both fit in the
    // minute.
    const double road = 60.0 / (60.0 / stages[3].Rate() + 120.0 / pass.Rate());
    // For example, with the replay at 200000 records/s and the pass at 100000 rows/s, road is 60 /
    // (0.0003 + 0.0012) = 40000 items/s.
    std::printf("the road sustains about %.0f items/s without its backlog growing (a minute's "
                "replay, then its pass of twice the items, within the minute)\n",
                road);
  }

  if (sustainRan_) {
    const double seconds = (sustainPublish_.endMs - sustainPublish_.startMs) / 1000.0;
    std::printf("\nsustained: %llu items in %.0f s = %.0f items/s published\n",
                static_cast<unsigned long long>(sustainPublish_.items), seconds,
                seconds > 0 ? sustainPublish_.items / seconds : 0.0);
    std::printf("%5s %9s %7s %7s %9s %9s %7s %9s %9s %9s\n", "file", "records", "write s",
                "lag s", "replay s", "rows", "pass s", "rows/s", "Kelvane", "Trossel");
    // An empty cycle list counts as not kept up, as does any lag over 10 s.
    bool keptUp = !cycles_.empty();
    for (size_t i = 0; i < cycles_.size(); ++i) {
      const Cycle& c = cycles_[i];
      std::printf("%5zu %9llu %7.2f %7.1f %9.2f %9llu %7.2f %9.0f %6.0f MB %6.0f MB\n", i + 1,
                  static_cast<unsigned long long>(c.write.count), c.write.Seconds(),
                  c.lagMs / 1000.0, c.replay.Seconds(), static_cast<unsigned long long>(c.pass.count),
                  c.pass.Seconds(), c.pass.Rate(), Megabytes(c.kelvaneRss), Megabytes(c.trosselRss));
      // A replay that waits for the pass before it means the writer fell behind.
      if (c.lagMs > 10000) keptUp = false;
    }
    std::printf(keptUp ? "the road kept up with %.0f items/s: every file was replayed within 10 s "
                         "of its writing\n"
                       : "the road did NOT keep up with %.0f items/s: a file waited more than "
                         "10 s for its replay (the pass before it was still running)\n",
                options_.sustainRate);
  }
  std::fflush(stdout);
}
