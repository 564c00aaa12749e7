// Following log files and parsing line prefixes (see LogFollower.h).
#include "bench/load/LogFollower.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

namespace {

// Reads `count` decimal digits starting at `at`; on a short text or a non-digit it returns false
// and leaves *value unchanged.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Seconds since the epoch of a local "yyyy-mm-dd hh:mi:ss"; the last one is
// remembered, since lines come many to a second.
int64_t LocalSeconds(std::string_view stamp) {
  // The cache is function-static, so every LogFollower shares it; a failed parse returns before it
  // is updated.
  static std::string lastStamp;
  static int64_t lastSeconds = -1;
  if (stamp == lastStamp) return lastSeconds;
  int year, month, day, hour, minute, second;
  if (!Digits(stamp, 0, 4, &year) || !Digits(stamp, 5, 2, &month) || !Digits(stamp, 8, 2, &day) ||
      !Digits(stamp, 11, 2, &hour) || !Digits(stamp, 14, 2, &minute) ||
      !Digits(stamp, 17, 2, &second))
    return -1;
  std::tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1, mktime works out daylight saving itself, so the stamp is read as local wall-clock
  // time.
  tm.tm_isdst = -1;
  lastStamp = std::string(stamp);
  lastSeconds = static_cast<int64_t>(std::mktime(&tm));
  return lastSeconds;
}

}  // namespace

// For "[2019-10-10 08:30:00 123][04711] text", ms is the stamp's seconds times 1000 plus 123,
// threadId is 4711 (leading zeros drop), and text is "text".
bool LogFollower::ParsePrefix(std::string_view line, Prefix* prefix) {
  // "[2019-10-10 08:30:00 123][04711] text" or "[2019-10-10 08:30:00][04711] text"
  if (line.size() < 22 || line[0] != '[') return false;
  const int64_t seconds = LocalSeconds(line.substr(1, 19));
  if (seconds < 0) return false;
  size_t at = 20;
  int milliseconds = 0;
  if (line[at] == ' ') {
    if (!Digits(line, at + 1, 3, &milliseconds)) return false;
    at += 4;
  }
  if (line.substr(at, 2) != "][") return false;
  at += 2;
  uint32_t thread = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9')
    thread = thread * 10 + static_cast<uint32_t>(line[at++] - '0');
  // A character must follow the ']', so substr(at + 2) stays in range; that character is skipped
  // unchecked.
  if (at + 1 >= line.size() || line[at] != ']') return false;
  prefix->ms = seconds * 1000 + milliseconds;
  prefix->threadId = thread;
  prefix->text = line.substr(at + 2);
  return true;
}

// The directory is scanned again on every call, so files that appear later, such as a rolled-over
// log, are picked up.
size_t LogFollower::Poll(const std::function<void(std::string_view line)>& handle) {
  size_t lines = 0;
  std::error_code error;
  std::vector<std::string> names;
  if (std::filesystem::is_directory(path_, error)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
      if (entry.is_regular_file(error)) names.push_back(entry.path().string());
    }
  } else if (std::filesystem::is_regular_file(path_, error)) {
    names.push_back(path_);
  }
  // operator[] adds new names at offset 0 and leaves known files' offsets as they are; files_ is
  // ordered by name.
  for (const std::string& name : names) files_[name];
  for (auto& file : files_) ReadFile(file.first, file.second, handle, lines);
  return lines;
}

void LogFollower::ReadFile(const std::string& file, Open& state,
                           const std::function<void(std::string_view)>& handle, size_t& lines) {
  // The "e" flag is glibc's close-on-exec; a file that cannot be opened is skipped until the next
  // Poll.
  FILE* stream = std::fopen(file.c_str(), "rbe");
  if (stream == nullptr) return;
  // Reading resumes at the remembered offset, so each call sees only bytes appended since the last
  // one.
  if (std::fseek(stream, static_cast<long>(state.offset), SEEK_SET) != 0) {
    std::fclose(stream);
    return;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), stream);
    if (got == 0) break;
    // The offset also counts bytes of an unfinished line; those are kept in partial, so they are
    // never read twice.
    state.offset += got;
    std::string_view chunk(buffer.data(), got);
    for (;;) {
      const size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        state.partial.append(chunk.data(), chunk.size());
        break;
      }
      std::string_view line = chunk.substr(0, end);
      if (!state.partial.empty()) {
        state.partial.append(line.data(), line.size());
        line = state.partial;
      }
      // A trailing '\r' is dropped, so CRLF lines match as well.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
      ++lines;
      // partial is cleared only after handle, because `line` may point into it.
      state.partial.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  std::fclose(stream);
}
