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

constexpr int kProbeIntervalMs = 5;
// A process counts as busy while it used this many cores over the window.
constexpr int64_t kBusyWindowMs = 50;
constexpr double kBusyCores = 0.5;
constexpr int64_t kQuietMs = 1000;
// Uploads of the sustained phase are built and published in slices.
constexpr int kSliceSeconds = 10;

constexpr std::string_view kBatchLine = "CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=";
constexpr std::string_view kReplayLine = "cache file ";
constexpr std::string_view kReplayCount = " gps count is ";
constexpr std::string_view kFlushLine = "file ";
constexpr std::string_view kFlushCount = " write gps count is ";
constexpr std::string_view kPassLine = "deqSQLData size is ";
constexpr std::string_view kPassTime = "  write use time ";

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

uint64_t Number(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

double Megabytes(uint64_t bytes) { return bytes / 1048576.0; }

}  // namespace

LoadRun::LoadRun(const Options& options) : options_(options), day_(SampleTimeNow()) {}

LoadRun::~LoadRun() {
  cacheWatch_.Stop();
  if (kelvaneProbe_) kelvaneProbe_->Stop();
  if (trosselProbe_) trosselProbe_->Stop();
}

std::string LoadRun::DayDate() const { return FormatSampleTime(day_).substr(0, 10); }

int LoadRun::Run() {
  bool ok = Setup() && Burst();
  if (ok && options_.sustainRate > 0) ok = Sustain();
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
  root_.WriteFile("database.ini", "[Redis]\nIP=127.0.0.1\nPort=" + std::to_string(redis_.Port()) +
                                      "\nPwd=" + redis_.Password() + "\nDB=0\n[Trace]\nMongoDB=0\n");
  root_.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
  std::vector<std::string> environment = {"ZORV_MUTEX_SCOPE=load-" + std::to_string(getpid()) +
                                          "/"};
  if (options_.flushMs > 0)
    environment.push_back("ZORV_TEST_CACHE_FLUSH_MS=" + std::to_string(options_.flushMs));
  kelvane_ = std::make_unique<ProgramProcess>(root_, "Kelvane", std::vector<std::string>{"-debug"},
                                              environment, false);
  trossel_ = std::make_unique<ProgramProcess>(root_, "Trossel", std::vector<std::string>{"-debug"},
                                              environment, false);
  if (!kelvane_->Started() || !trossel_->Started()) {
    std::fprintf(stderr, "zorv-load: the programs did not start\n");
    return false;
  }
  kelvaneProbe_ = std::make_unique<ProcessProbe>(kelvane_->Pid(), kProbeIntervalMs);
  trosselProbe_ = std::make_unique<ProcessProbe>(trossel_->Pid(), kProbeIntervalMs);
  kelvaneProbe_->Start();
  trosselProbe_->Start();
  if (!WaitFor(
          [&] {
            return redis_.Command({"PUBSUB", "NUMSUB", "GW_NOTIFY_"}) == "GW_NOTIFY_\n2";
          },
          60s)) {
    std::fprintf(stderr, "zorv-load: the programs did not subscribe to GW_NOTIFY_\n%s%s",
                 kelvane_->Output().c_str(), trossel_->Output().c_str());
    return false;
  }
  const std::string cacheDir = root_.Native("drives/c/gZORVStore/CacheData");
  if (!WaitFor([&] { return std::filesystem::is_directory(cacheDir); }, 10s) ||
      !cacheWatch_.Start(cacheDir)) {
    std::fprintf(stderr, "zorv-load: cannot watch %s\n", cacheDir.c_str());
    return false;
  }
  kelvaneLog_ = std::make_unique<LogFollower>(root_.Native("Kelvane/Log"));
  kelvaneConsole_ = std::make_unique<LogFollower>(kelvane_->OutputPath());
  trosselLog_ = std::make_unique<LogFollower>(root_.Native("Trossel/Log"));
  LoadTraffic::Options traffic;
  traffic.devices = options_.devices;
  traffic.connections = options_.connections;
  traffic.splitShare = options_.splitShare;
  traffic.seed = options_.seed;
  traffic.day = day_;
  traffic_ = std::make_unique<LoadTraffic>(traffic);
  std::printf("root %s, redis on port %d, day %s\n", root_.Root().c_str(), redis_.Port(),
              DayDate().c_str());
  std::fflush(stdout);
  return true;
}

void LoadRun::PollLogs() {
  kelvaneLog_->Poll([this](std::string_view line) { OnKelvaneLog(line); });
  kelvaneConsole_->Poll([this](std::string_view line) { OnKelvaneConsole(line); });
  trosselLog_->Poll([this](std::string_view line) { OnTrosselLog(line); });
}

void LoadRun::OnKelvaneLog(std::string_view line) {
  LogFollower::Prefix prefix;
  if (!LogFollower::ParsePrefix(line, &prefix)) return;
  if (StartsWith(prefix.text, kBatchLine)) {
    ThreadLines& lines = batchLines_[prefix.threadId];
    ++lines.count;
    if (lines.firstMs < 0) lines.firstMs = prefix.ms;
    lines.lastMs = prefix.ms;
    ++lines.perSecond[prefix.ms / 1000];
    return;
  }
  if (StartsWith(prefix.text, kReplayLine)) {
    const std::string_view rest = prefix.text.substr(kReplayLine.size());
    const size_t count = rest.find(kReplayCount);
    if (count == std::string_view::npos) return;
    replays_.push_back(Replay{std::string(rest.substr(0, count)),
                              Number(rest.substr(count + kReplayCount.size())), prefix.ms,
                              prefix.threadId});
  }
}

void LoadRun::OnKelvaneConsole(std::string_view line) {
  LogFollower::Prefix prefix;
  if (!LogFollower::ParsePrefix(line, &prefix) || !StartsWith(prefix.text, kPassLine)) return;
  const std::string_view rest = prefix.text.substr(kPassLine.size());
  const size_t time = rest.find(kPassTime);
  if (time == std::string_view::npos) return;
  passes_.push_back(Pass{Number(rest), static_cast<int64_t>(Number(rest.substr(time + kPassTime.size()))),
                         prefix.ms});
}

void LoadRun::OnTrosselLog(std::string_view line) {
  LogFollower::Prefix prefix;
  if (!LogFollower::ParsePrefix(line, &prefix) || !StartsWith(prefix.text, kFlushLine)) return;
  const std::string_view rest = prefix.text.substr(kFlushLine.size());
  const size_t count = rest.find(kFlushCount);
  if (count == std::string_view::npos) return;
  // "C:\gZORVStore\CacheData\gps_1.cache": the name after the last backslash.
  std::string_view path = rest.substr(0, count);
  const size_t slash = path.rfind('\\');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  flushes_.push_back(
      Flush{std::string(path), Number(rest.substr(count + kFlushCount.size())), prefix.ms});
}

bool LoadRun::IsReplayThread(uint32_t threadId) const {
  for (const Replay& replay : replays_) {
    if (replay.threadId == threadId) return true;
  }
  return false;
}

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

bool LoadRun::FileStages(size_t index, Stage* write, Stage* replay, Stage* pass,
                         int64_t limitSeconds) {
  const auto limit = std::chrono::seconds(limitSeconds);
  if (!WaitFor([&] { PollLogs(); return flushes_.size() > index; }, limit)) {
    std::fprintf(stderr, "zorv-load: Trossel wrote no gps cache file %zu\n", index + 1);
    return false;
  }
  const Flush flush = flushes_[index];
  const int64_t renamed = cacheWatch_.First(CacheDirWatch::kMovedIn, flush.name, flush.ms - 1000);
  const int64_t created = cacheWatch_.Last(CacheDirWatch::kCreated, flush.name + ".tmp", renamed);
  *write = Window("gps cache file write", *trosselProbe_, flush.count, created, renamed);

  int64_t opened = -1;
  int64_t closed = -1;
  const Replay* done = nullptr;
  if (!WaitFor(
          [&] {
            PollLogs();
            opened = cacheWatch_.First(CacheDirWatch::kOpened, flush.name, renamed);
            closed = opened < 0 ? -1
                                : cacheWatch_.First(CacheDirWatch::kClosedRead, flush.name, opened);
            for (const Replay& r : replays_) {
              if (r.name == flush.name && r.ms >= renamed) done = &r;
            }
            return done != nullptr && closed >= 0;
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

bool LoadRun::Burst() {
  std::vector<LoadMessage> messages = traffic_->Make(options_.items);
  std::this_thread::sleep_for(1s);  // the programs idle before the clock starts
  LoadPublisher::Target target;
  target.port = redis_.Port();
  target.password = redis_.Password();
  target.connections = options_.connections;
  std::printf("publishing %zu items in %zu messages over %d connections\n", options_.items,
              messages.size(), options_.connections);
  std::fflush(stdout);
  publish_ = LoadPublisher(target).Publish(messages, 0, 2);
  messages.clear();
  messages.shrink_to_fit();
  if (!publish_.ok) {
    std::fprintf(stderr, "zorv-load: %s\n", publish_.error.c_str());
    return false;
  }
  // Both intakes have drained their queues once their threads are idle.
  int64_t kelvaneEnd = -1;
  int64_t trosselEnd = -1;
  if (!WaitFor(
          [&] {
            kelvaneEnd = kelvaneProbe_->BusyEnd(publish_.startMs, kBusyWindowMs, kBusyCores, kQuietMs);
            trosselEnd = trosselProbe_->BusyEnd(publish_.startMs, kBusyWindowMs, kBusyCores, kQuietMs);
            return kelvaneEnd >= 0 && trosselEnd >= 0;
          },
          600s)) {
    std::fprintf(stderr, "zorv-load: the intakes did not go idle\n");
    return false;
  }
  PollLogs();
  int64_t liveLast = -1;
  uint64_t live = 0;
  for (const auto& thread : batchLines_) {
    if (IsReplayThread(thread.first)) continue;
    live += thread.second.count;
    liveLast = std::max(liveLast, thread.second.lastMs);
  }
  kelvaneBusyEndSeconds_ = (kelvaneEnd - publish_.startMs) / 1000.0;
  stages_.push_back(Window("Kelvane intake (live items)", *kelvaneProbe_, live, publish_.startMs,
                           liveLast));
  Stage write, replay, pass;
  // Trossel's first file comes about a minute after its start.
  if (!FileStages(0, &write, &replay, &pass, 180)) return false;
  stages_.push_back(Window("Trossel intake (items kept)", *trosselProbe_, write.count,
                           publish_.startMs, trosselEnd));
  stages_.push_back(write);
  stages_.push_back(replay);
  stages_.push_back(pass);

  // The reference: the same rows into a fresh day file.
  std::vector<std::string> schema;
  std::vector<PlainRow> rows;
  const std::string dayPath = root_.Native("drives/c/gZORVStore/TraceData/" + DayDate() + ".dat");
  if (!ReadDayFile(dayPath, &schema, &rows)) {
    std::fprintf(stderr, "zorv-load: cannot read %s\n", dayPath.c_str());
    return false;
  }
  dayRows_ = rows.size();
  const std::string referenceDir = root_.Native("drives/c/reference");
  std::filesystem::create_directories(referenceDir);
  const PlainInsertResult plain = PlainInsertLoop(referenceDir + "/" + DayDate() + ".dat", schema, rows);
  if (!plain.ok) {
    std::fprintf(stderr, "zorv-load: the plain insert loop failed\n");
    return false;
  }
  plainLoop_.name = "plain insert loop (reference)";
  plainLoop_.count = rows.size();
  plainLoop_.fromMs = 0;
  plainLoop_.toMs = static_cast<int64_t>(plain.seconds * 1000 + 0.5);
  return true;
}

bool LoadRun::Sustain() {
  sustainRan_ = true;
  const size_t sliceItems =
      static_cast<size_t>(options_.sustainRate * kSliceSeconds + 0.5);
  const int slices = options_.sustainMinutes * 60 / kSliceSeconds;
  LoadPublisher::Target target;
  target.port = redis_.Port();
  target.password = redis_.Password();
  target.connections = options_.connections;
  std::printf("sustained: %.0f items/s for %d minutes\n", options_.sustainRate,
              options_.sustainMinutes);
  std::fflush(stdout);
  const size_t firstFile = flushes_.size();
  std::future<std::vector<LoadMessage>> next =
      std::async(std::launch::async, [&] { return traffic_->Make(sliceItems); });
  for (int slice = 0; slice < slices; ++slice) {
    std::vector<LoadMessage> messages = next.get();
    if (slice + 1 < slices)
      next = std::async(std::launch::async, [&] { return traffic_->Make(sliceItems); });
    const LoadPublisher::Result result =
        LoadPublisher(target).Publish(messages, options_.sustainRate, 2);
    if (!result.ok) {
      std::fprintf(stderr, "zorv-load: %s\n", result.error.c_str());
      return false;
    }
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
    Cycle cycle;
    if (!FileStages(index, &cycle.write, &cycle.replay, &cycle.pass, 180)) return false;
    cycle.lagMs = cycle.replay.fromMs - cycle.write.toMs;
    cycle.kelvaneRss = cycle.pass.peakRss;
    cycle.trosselRss = cycle.write.peakRss;
    cycles_.push_back(cycle);
    std::printf("file %zu: %llu records, replay lag %.1f s, pass %llu rows in %.1f s\n",
                index + 1, static_cast<unsigned long long>(cycle.write.count), cycle.lagMs / 1000.0,
                static_cast<unsigned long long>(cycle.pass.count), cycle.pass.Seconds());
    std::fflush(stdout);
    if (flushes_[index].ms > sustainPublish_.endMs) break;
  }
  return true;
}

void LoadRun::StopPrograms() {
  ProgramProcess* programs[2] = {trossel_.get(), kelvane_.get()};
  ProcessProbe* probes[2] = {trosselProbe_.get(), kelvaneProbe_.get()};
  for (int i = 0; i < 2; ++i) {
    if (programs[i] == nullptr) continue;
    peakRss_[i] = probes[i]->PeakRssSoFar();
    const auto start = std::chrono::steady_clock::now();
    programs[i]->Signal(SIGTERM);
    if (programs[i]->WaitExit(120s) >= 0)
      stopSeconds_[i] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

void LoadRun::Report() const {
  std::printf("\n== load run: %zu items, %d devices, %d connections, split share %.2f ==\n",
              options_.items, options_.devices, options_.connections, options_.splitShare);
  if (publish_.ok) {
    const double seconds = (publish_.endMs - publish_.startMs) / 1000.0;
    std::printf("publisher: %llu items in %llu messages in %.2f s = %.0f items/s%s\n",
                static_cast<unsigned long long>(publish_.items),
                static_cast<unsigned long long>(publish_.messages), seconds,
                seconds > 0 ? publish_.items / seconds : 0.0,
                publish_.shortDeliveries > 0 ? " (some messages reached fewer than 2 subscribers)"
                                             : "");
  }
  std::printf("%-32s %10s %8s %12s %10s %6s\n", "stage", "count", "seconds", "per second",
              "peak RSS", "cores");
  const auto print = [](const Stage& s) {
    std::printf("%-32s %10llu %8.3f %12.0f %7.0f MB %6.2f\n", s.name.c_str(),
                static_cast<unsigned long long>(s.count), s.Seconds(), s.Rate(),
                Megabytes(s.peakRss), s.cores);
  };
  for (const Stage& stage : stages_) print(stage);
  if (plainLoop_.count > 0) {
    std::printf("%-32s %10llu %8.3f %12.0f\n", plainLoop_.name.c_str(),
                static_cast<unsigned long long>(plainLoop_.count), plainLoop_.Seconds(),
                plainLoop_.Rate());
  }
  if (kelvaneBusyEndSeconds_ > 0)
    std::printf("(Kelvane's intake ended %.3f s after the first PUBLISH by /proc, the way "
                "Trossel's is timed)\n",
                kelvaneBusyEndSeconds_);
  std::printf("day file: %llu rows; peak RSS over the run: Trossel %.0f MB, Kelvane %.0f MB\n",
              static_cast<unsigned long long>(dayRows_), Megabytes(peakRss_[0]),
              Megabytes(peakRss_[1]));
  std::printf("stopped after SIGTERM in %.1f s (Trossel) and %.1f s (Kelvane)\n", stopSeconds_[0],
              stopSeconds_[1]);

  if (stages_.size() == 5 && plainLoop_.count > 0) {
    const Stage& pass = stages_[4];
    std::printf("\ngoals:\n");
    const double passRatio = pass.Rate() / plainLoop_.Rate();
    std::printf("  SQLite pass / plain loop          %6.2f  (>= 0.80) %s\n", passRatio,
                passRatio >= 0.8 ? "met" : "MISSED");
    for (size_t i = 0; i < 4; ++i) {
      const double ratio = stages_[i].Rate() / pass.Rate();
      std::printf("  %-32s %6.2f x the SQLite pass (>= 2) %s\n", stages_[i].name.c_str(), ratio,
                  ratio >= 2 ? "met" : "MISSED");
    }
    for (size_t i = 0; i < 2; ++i) {
      std::printf("  %-32s %8.0f items/s (>= 250000) %s\n", stages_[i].name.c_str(),
                  stages_[i].Rate(), stages_[i].Rate() >= 250000 ? "met" : "MISSED");
    }
    const double publisher = publish_.items / ((publish_.endMs - publish_.startMs) / 1000.0);
    std::printf("  publisher / faster intake         %6.2f  (> 1: the intakes were the limit)\n",
                publisher / std::max(stages_[0].Rate(), stages_[1].Rate()));
    // Per minute of traffic at R items/s Kelvane replays 60 R records and
    // then writes 120 R rows (every item live and replayed), one after the
    // other; the road keeps up while both fit in the minute.
    const double road = 59.9 / (60.0 / stages_[3].Rate() + 120.0 / pass.Rate());
    std::printf("\nthe road keeps up to about %.0f items/s by these rates (replay of a minute's "
                "file, then its pass of twice the items, within the minute)\n",
                road);
  }

  if (sustainRan_) {
    const double seconds = (sustainPublish_.endMs - sustainPublish_.startMs) / 1000.0;
    std::printf("\nsustained: %llu items in %.0f s = %.0f items/s published\n",
                static_cast<unsigned long long>(sustainPublish_.items), seconds,
                seconds > 0 ? sustainPublish_.items / seconds : 0.0);
    std::printf("%5s %9s %7s %7s %9s %9s %7s %9s %9s %9s\n", "file", "records", "write s",
                "lag s", "replay s", "rows", "pass s", "rows/s", "Kelvane", "Trossel");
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
    std::printf("the road %s %.0f items/s: every file was replayed within 10 s of its "
                "writing%s\n",
                keptUp ? "kept up with" : "did NOT keep up with", options_.sustainRate,
                keptUp ? "" : " (it was not)");
  }
  std::fflush(stdout);
}
