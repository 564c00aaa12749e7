// Watches one process from outside through /proc: a thread of its own reads
// the resident size (/proc/<pid>/statm) and the CPU time of all its threads
// (the run time in nanoseconds of /proc/<pid>/task/<tid>/schedstat; the
// tick counts of /proc/<pid>/stat jump by several ticks at once and cannot
// tell a few milliseconds of work from idling) every few milliseconds and
// keeps the samples, so that the harness can tell a stage's peak resident
// size and when the process went idle. Start and Stop from one thread; the
// queries from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ProcessProbe {
 public:
  struct Sample {
    int64_t ms;         // wall clock, ms since the epoch
    uint64_t rssBytes;  // resident set
    double cpuMs;       // run time of every thread so far
  };

  ProcessProbe(pid_t pid, int intervalMs);
  ~ProcessProbe();
  ProcessProbe(const ProcessProbe&) = delete;
  ProcessProbe& operator=(const ProcessProbe&) = delete;

  void Start();
  void Stop();

  // The largest resident size sampled within [fromMs, toMs]; 0 when no
  // sample fell there.
  uint64_t PeakRss(int64_t fromMs, int64_t toMs) const;
  // CPU time used within [fromMs, toMs], from the samples nearest to them.
  double CpuMs(int64_t fromMs, int64_t toMs) const;
  // The end of the first busy stretch after `fromMs`: the last sample with
  // at least `minCores` cores of CPU use over the preceding `windowMs`
  // before the process stayed below that for `quietMs`. -1 while there has
  // been no such stretch, or it has not been quiet that long since.
  int64_t BusyEnd(int64_t fromMs, int64_t windowMs, double minCores, int64_t quietMs) const;
  // VmHWM of /proc/<pid>/status (the process's peak resident size); 0 once
  // it has ended.
  uint64_t PeakRssSoFar() const;

 private:
  void Run();
  bool Read(Sample* sample);
  // Opens the schedstat file of every thread not yet known.
  void FindThreads();

  const pid_t pid_;
  const int intervalMs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int statm_ = -1;
  // Sampling thread only: open schedstat files by thread id, and the run
  // time of the threads that have ended.
  std::map<int, int> threads_;
  double endedMs_ = 0;
  std::map<int, double> lastMs_;
  mutable std::mutex lock_;
  std::vector<Sample> samples_;
};
