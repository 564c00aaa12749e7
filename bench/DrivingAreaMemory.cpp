// Memory of the driving areas over a month: 10,000 devices with sound clocks
// send 3 positions a day for 30 days, the process's date and its monotonic
// clock moving a day between them (no MongoDB: every area starts from its
// point). Reports the areas held at the end, the most held after any day,
// and the resident size of the process before, at that peak and after (MB,
// from /proc/self/statm). Then one device
// whose clock gives a different day to every position: the areas it holds
// and the stored areas it looked up, after 10,000 positions a second apart.
// A program of its own, so that no other benchmark's memory is counted.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/ResidentMemory.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "platform/WinTime.h"

namespace {

constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

// The process's date: day `day` of December 2026 (into January past 31).
void SetProcessDate(int day) {
  platform::SetLocalTimeForTests([day](SYSTEMTIME* now) {
    *now = SYSTEMTIME{};
    now->wYear = static_cast<WORD>(day <= 31 ? 2026 : 2027);
    now->wMonth = static_cast<WORD>(day <= 31 ? 12 : 1);
    now->wDay = static_cast<WORD>(day <= 31 ? day : day - 31);
    now->wHour = 12;
  });
}

std::string DayText(int day) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d", day <= 31 ? 2026 : 2027,
                day <= 31 ? 12 : 1, day <= 31 ? day : day - 31);
  return text;
}

// Counts the lookups of stored areas, which find nothing.
class CountingAreaCache : public CDrivingAreaCache {
 public:
  void LoadLastRegion(const char*, const char*, const bson_t*, const bson_t*,
                      tagDrivingArea** area) override {
    ++finds;
    *area = nullptr;
  }
  size_t finds = 0;
};

void BM_AreasOfAMonth(benchmark::State& state) {
  constexpr int kDevices = 10000;
  constexpr int kDays = 30;
  std::atomic<uint64_t> now{1000000};
  platform::SetMonotonicClockForTests([&now] { return now.load(); });
  for (auto _ : state) {
    malloc_trim(0);
    const double before = ResidentMb();
    size_t peak = 0;
    double peakMb = before;  // when the most areas were held
    {
      CountingAreaCache cache;
      tagDrivingArea area;
      char device[32];
      for (int day = 1; day <= kDays; ++day) {
        SetProcessDate(day);
        const std::string text = DayText(day);
        for (int point = 0; point < 3; ++point) {
          now += kDayMs / 3;
          for (int d = 0; d < kDevices; ++d) {
            std::snprintf(device, sizeof(device), "139%08d", d);
            cache.AddPoint(device, text.c_str(), 116.3 + point * 0.01, 39.9, "", 0, &area);
          }
        }
        if (cache.GetAreaCount() > peak) {
          peak = cache.GetAreaCount();
          peakMb = ResidentMb();
        }
      }
      state.counters["areas_held"] = static_cast<double>(cache.GetAreaCount());
      state.counters["areas_peak"] = static_cast<double>(peak);
      state.counters["rss_before_mb"] = before;
      state.counters["rss_peak_mb"] = peakMb;
      state.counters["rss_after_mb"] = ResidentMb();
    }
  }
  platform::SetMonotonicClockForTests(nullptr);
  platform::SetLocalTimeForTests(nullptr);
}

void BM_WrongClock(benchmark::State& state) {
  constexpr int kPositions = 10000;
  std::atomic<uint64_t> now{1000000};
  platform::SetMonotonicClockForTests([&now] { return now.load(); });
  SetProcessDate(13);
  for (auto _ : state) {
    CountingAreaCache cache;
    tagDrivingArea area;
    char day[16];
    for (int n = 0; n < kPositions; ++n) {
      now += 1000;
      // A day of its own for each position: past days, future days and
      // texts that are no date.
      std::snprintf(day, sizeof(day), "%04d-%02d-%02d", 2000 + n % 100, n / 100 % 14 + 1,
                    n / 1400 % 28 + 1);
      cache.AddPoint("13800138000", day, 116.4, 39.9, "", 0, &area);
    }
    state.counters["areas_held"] = static_cast<double>(cache.GetAreaCount());
    state.counters["finds"] = static_cast<double>(cache.finds);
  }
  platform::SetMonotonicClockForTests(nullptr);
  platform::SetLocalTimeForTests(nullptr);
}

}  // namespace

BENCHMARK(BM_AreasOfAMonth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrongClock)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
