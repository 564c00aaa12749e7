// Captures the console lines of ConsolePrintf for one test. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dataserver/core/ConsoleOutput.h"

namespace kelvanetest {

// Collects the console lines (prefix included) while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    SetConsoleSinkForTests([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
    });
  }
  ~ConsoleCapture() { SetConsoleSinkForTests(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Lines that contain text.
  std::vector<std::string> Containing(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace kelvanetest
