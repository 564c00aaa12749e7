// Resident size and CPU time of a process, sampled from /proc (see
// ProcessProbe.h).
#include "bench/load/ProcessProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/load/LoadPublisher.h"

namespace {

// The text of a /proc file held open, read again from its start; empty
// when it can no longer be read (the thread or process has ended).
std::string ReadAgain(int fd) {
  char buffer[512];
  // pread at offset 0 reads the file again from its start without seeking, so one descriptor held
  // open serves every sample.
  const ssize_t got = pread(fd, buffer, sizeof(buffer) - 1, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// The whole (small) file; empty when it cannot be read.
std::string Slurp(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::string();
  char buffer[4096];
  const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  return std::string(buffer, got);
}

}  // namespace

ProcessProbe::ProcessProbe(pid_t pid, int intervalMs) : pid_(pid), intervalMs_(intervalMs) {}

ProcessProbe::~ProcessProbe() {
  Stop();
  // These descriptors are closed only after Stop has joined the sampling thread, so Run can no
  // longer be reading them.
  if (statm_ >= 0) close(statm_);
  for (const auto& thread : threads_) close(thread.second);
}

void ProcessProbe::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void ProcessProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ProcessProbe::FindThreads() {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    // A name that is not a number gives 0 and is skipped. A thread already known keeps its open
    // descriptor.
    const int tid = std::atoi(entry.path().filename().c_str());
    if (tid <= 0 || threads_.count(tid) != 0) continue;
    const int fd = open((entry.path().string() + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) threads_[tid] = fd;
  }
}

bool ProcessProbe::Read(Sample* sample) {
  static const long pageSize = sysconf(_SC_PAGESIZE);
  // statm is opened on the first Read that can open it. Until then no sample is taken, and the
  // open is tried again on the next pass.
  if (statm_ < 0) {
    statm_ = open(("/proc/" + std::to_string(pid_) + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
    if (statm_ < 0) return false;
  }
  unsigned long long sizePages = 0, residentPages = 0;
  if (std::sscanf(ReadAgain(statm_).c_str(), "%llu %llu", &sizePages, &residentPages) != 2)
    return false;
  // The first field of schedstat: nanoseconds on the CPU.
  double running = endedMs_;
  for (auto thread = threads_.begin(); thread != threads_.end();) {
    const std::string text = ReadAgain(thread->second);
    // A thread whose schedstat can no longer be read has ended. Its last run time moves into
    // endedMs_ so cpuMs never drops. For example, with threads at 40 and 60 ms, when the first
    // ends endedMs_ becomes 40 and the sum stays 100.
    if (text.empty()) {
      endedMs_ += lastMs_[thread->first];
      running += lastMs_[thread->first];
      lastMs_.erase(thread->first);
      close(thread->second);
      thread = threads_.erase(thread);
      continue;
    }
    // Nanoseconds to milliseconds: 2500000 becomes 2.5.
    const double ms = std::strtoull(text.c_str(), nullptr, 10) / 1e6;
    lastMs_[thread->first] = ms;
    running += ms;
    ++thread;
  }
  sample->ms = LoadPublisher::NowMs();
  // statm counts pages, so 1000 resident pages of 4096 bytes give 4096000 bytes.
  sample->rssBytes = residentPages * static_cast<uint64_t>(pageSize);
  sample->cpuMs = running;
  return true;
}

void ProcessProbe::Run() {
  // A start of 0 makes the first pass scan for threads at once.
  int64_t lastScan = 0;
  while (!stop_) {
    // Threads come and go (the programs start theirs at start-up).
    if (LoadPublisher::NowMs() - lastScan >= 100) {
      FindThreads();
      lastScan = LoadPublisher::NowMs();
    }
    Sample sample;
    if (Read(&sample)) {
      std::lock_guard<std::mutex> guard(lock_);
      samples_.push_back(sample);
    }
    // The sleep follows each sample, so samples lie the interval plus the read time apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
  }
}

uint64_t ProcessProbe::PeakRss(int64_t fromMs, int64_t toMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t peak = 0;
  for (const Sample& sample : samples_) {
    if (sample.ms >= fromMs && sample.ms <= toMs) peak = std::max(peak, sample.rssBytes);
  }
  return peak;
}

double ProcessProbe::CpuMs(int64_t fromMs, int64_t toMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  for (const Sample& sample : samples_) {
    // Samples are appended in time order. first ends as the last sample before fromMs, and last as
    // the last sample at or before toMs.
    if (sample.ms < fromMs) first = &sample;
    if (sample.ms <= toMs) last = &sample;
  }
  // With no sample before fromMs, the earliest one is the baseline. For samples at 0, 10 and 20 ms
  // with 5, 8 and 12 ms of CPU, fromMs 15 and toMs 20 give 12 − 8 = 4.
  if (first == nullptr && !samples_.empty()) first = &samples_.front();
  if (first == nullptr || last == nullptr || last->cpuMs < first->cpuMs) return 0;
  return last->cpuMs - first->cpuMs;
}

int64_t ProcessProbe::BusyEnd(int64_t fromMs, int64_t windowMs, double minCores,
                              int64_t quietMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t windowStart = 0;
  int64_t lastBusy = -1;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const Sample& sample = samples_[i];
    // The window: from the last sample at least windowMs before this one.
    while (windowStart < i && samples_[windowStart + 1].ms <= sample.ms - windowMs) ++windowStart;
    const Sample& begin = samples_[windowStart];
    const int64_t span = sample.ms - begin.ms;
    // Samples before fromMs still move the window forward.
    if (sample.ms < fromMs || span <= 0) continue;
    if (lastBusy >= 0 && sample.ms - lastBusy >= quietMs) return lastBusy;
    // CPU milliseconds per wall millisecond is cores: 150 ms over a span of 100 is 1.5.
    if ((sample.cpuMs - begin.cpuMs) / span >= minCores) lastBusy = sample.ms;
  }
  return -1;
}

uint64_t ProcessProbe::PeakRssSoFar() const {
  const std::string status = Slurp("/proc/" + std::to_string(pid_) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // VmHWM is in kB after the six-character label, and strtoull skips the spaces. "VmHWM:   2048
  // kB" gives 2097152.
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}
