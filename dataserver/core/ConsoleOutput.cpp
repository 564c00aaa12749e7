// Console lines with the local-time and thread-id prefix.
#include "dataserver/core/ConsoleOutput.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/ThreadId.h"
#include "platform/WinTime.h"

namespace {

std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;

}  // namespace

void ConsolePrintf(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char prefix[64];
  int prefixLength = std::snprintf(prefix, sizeof(prefix), "[%04d-%02d-%02d %02d:%02d:%02d][%05u] ",
                                   now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                   now.wSecond, static_cast<unsigned>(GetCurrentThreadId()));
  std::string line(prefix, prefixLength > 0 ? static_cast<size_t>(prefixLength) : 0);

  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int textLength = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (textLength > 0) {
    size_t start = line.size();
    line.resize(start + static_cast<size_t>(textLength) + 1);
    std::vsnprintf(&line[start], static_cast<size_t>(textLength) + 1, format, args);
    line.resize(start + static_cast<size_t>(textLength));
  }
  va_end(args);

  std::lock_guard<std::mutex> guard(g_sinkLock);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetConsoleSinkForTests(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = std::move(sink);
}
