// The data server's console lines (ConsolePrintf), collected instead of
// printed while the object lives, prefix included. Header only: a test that
// uses it links the data server's library. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dataserver/core/ConsoleOutput.h"

class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleSinkForTests([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  ~ConsoleCapture() { SetConsoleSinkForTests(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Lines that contain text.
  std::vector<std::string> Containing(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ContainingLocked(text);
  }
  size_t CountWith(const std::string& text) { return Containing(text).size(); }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }
  // True once at least `count` lines contain text; false after `limit`.
  bool WaitFor(const std::string& text, size_t count = 1,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ContainingLocked(text).size() >= count; });
  }

 private:
  std::vector<std::string> ContainingLocked(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};
