// Watches the CacheData directory with inotify and keeps, with the wall
// clock time it read them, the events that time the cache file stages: a
// file created (Trossel opens "gps_N.cache.tmp"), moved in (the rename to
// "gps_N.cache" ends its write), opened and closed without writing (Kelvane's
// replay reads it). A thread of its own reads the events; the queries from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CacheDirWatch {
 public:
  enum Kind { kCreated, kMovedIn, kOpened, kClosedRead };
  struct Event {
    int64_t ms;  // wall clock, ms since the epoch
    Kind kind;
    std::string name;
  };

  // False when the directory cannot be watched.
  bool Start(const std::string& directory);
  void Stop();
  ~CacheDirWatch();

  // The time of the first event of that kind and name at or after fromMs;
  // -1 when none.
  int64_t First(Kind kind, const std::string& name, int64_t fromMs = 0) const;
  // The time of the last event of that kind and name at or before toMs; -1
  // when none.
  int64_t Last(Kind kind, const std::string& name, int64_t toMs) const;

 private:
  void Run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Event> events_;
};
