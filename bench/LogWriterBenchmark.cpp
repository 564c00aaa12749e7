// Lines per second of the two text outputs that every batch item passes
// through: the process log (xFileLog::Write of the batch-item processor's
// line, into a real file below a temporary platform root, echoed on the
// console) and the console line of the JT/T 808 converter (ConsolePrintf).
// Each runs from 1 and from 21 threads, with the console (descriptor 1) on
// /dev/null (console:0) or on a pipe that a thread of its own drains
// (console:1), as under the service manager. items_per_second counts lines.
//
// The outputs keep at most a few MB buffered, so a run of some seconds
// measures what the writers sustain, not only what the callers hand over;
// what is still buffered when the timing ends is written out before the
// next run starts.
//
// The results go to standard error, because standard output is the console
// under test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "dataserver/core/ConsoleOutput.h"
#include "framework/xFileLog.h"
#include "platform/BufferedOutput.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Descriptor 1 on /dev/null or on a drained pipe while the object lives.
class ConsoleTarget {
 public:
  explicit ConsoleTarget(bool pipe) {
    std::fflush(stdout);
    saved_ = dup(1);
    if (!pipe) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      close(null);
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    dup2(ends[1], 1);
    close(ends[1]);
    reader_ = ends[0];
    drain_ = std::thread([this] {
      char buffer[65536];
      while (read(reader_, buffer, sizeof(buffer)) > 0) {
      }
    });
  }
  ~ConsoleTarget() {
    std::fflush(stdout);
    dup2(saved_, 1);  // the pipe's last writer is gone: the drain ends
    close(saved_);
    if (drain_.joinable()) drain_.join();
    if (reader_ >= 0) close(reader_);
  }

 private:
  int saved_ = -1;
  int reader_ = -1;
  std::thread drain_;
};

ConsoleTarget* g_target = nullptr;

void SetUp(const benchmark::State& state) {
  g_target = new ConsoleTarget(state.range(0) != 0);
}

void TearDown(const benchmark::State&) {
  platform::FlushBufferedOutputs();
  delete g_target;
  g_target = nullptr;
}

// Both consoles, from 1 and 21 threads, a few seconds each.
void Runs(benchmark::internal::Benchmark* b) {
  b->ArgName("console")->Arg(0)->Arg(1)->Threads(1)->Threads(21)->UseRealTime()->MinTime(3.0);
  b->Setup(SetUp)->Teardown(TearDown);
}

// The devices of a thread: "138", the thread in two digits, six more digits.
void DeviceName(char (&name)[16], int thread, unsigned n) {
  std::snprintf(name, sizeof(name), "138%02d%06u", thread % 100, n % 1000000);
}

void BM_FileLogWrite(benchmark::State& state) {
  char device[16];
  unsigned n = 0;
  for (auto _ : state) {
    DeviceName(device, state.thread_index(), n++);
    Log()->Write("CRedisDevStatusCmd::ProcBatchGpsData, devIDNO=%s", device);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLogWrite)->Apply(Runs);

void BM_ConsoleLine(benchmark::State& state) {
  unsigned n = 0;
  for (auto _ : state) {
    ++n;
    ConsolePrintf("时间 = %s, 经度 = %u, 纬度 = %u\n", "2019-10-10 08:05:09", 120000000u + n,
                  30000000u + n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleLine)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TempPlatformRoot root;
  xFileLog log;
  log.Init(L"", L"kelvane.txt");
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
