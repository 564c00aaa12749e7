// Reads what the programs append to their log files and their console
// output, line by line, as it comes: every regular file below a directory
// (also files that appear later, such as the log's next file after a
// roll-over) or one file. Each Poll hands the complete lines added since the
// last one to a handler. Also parses the time and thread id at the front of
// a line: "[yyyy-mm-dd hh:mi:ss mmm][tid] " in the log, without the
// milliseconds on the console. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

class LogFollower {
 public:
  // `path` is a directory (every file below it) or a file.
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  // Calls `handle` for every complete line added since the last call, in
  // file order (files by name); returns how many.
  size_t Poll(const std::function<void(std::string_view line)>& handle);

  struct Prefix {
    int64_t ms = -1;  // wall clock, ms since the epoch (local time as written)
    uint32_t threadId = 0;
    std::string_view text;  // the rest of the line
  };
  // False when the line does not start with a prefix.
  static bool ParsePrefix(std::string_view line, Prefix* prefix);

 private:
  struct Open {
    uint64_t offset = 0;
    std::string partial;  // an unfinished last line
  };
  void ReadFile(const std::string& file, Open& state,
                const std::function<void(std::string_view)>& handle, size_t& lines);

  std::string path_;
  std::map<std::string, Open> files_;
};
