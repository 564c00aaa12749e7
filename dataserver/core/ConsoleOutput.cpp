// Console lines with the local-time and thread-id prefix, formatted on the
// calling thread and handed to the console's writer thread.
#include "dataserver/core/ConsoleOutput.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "framework/LinePrefix.h"
#include "platform/BufferedOutput.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"

namespace {

// Room for the prefix and the usual text; longer texts take a buffer of
// their own.
constexpr size_t kLineSize = 1024;

std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;
std::atomic<bool> g_hasSink{false};

void Deliver(const char* line, size_t length) {
  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    if (g_sink) {
      g_sink(std::string(line, length));
      return;
    }
  }
  platform::StandardOutput().Append(line, length);
}

}  // namespace

namespace {

// Formats the text behind `prefix` bytes already in line and delivers the
// whole line.
void FormatAndDeliver(char* line, size_t prefix, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int textLength = std::vsnprintf(line + prefix, kLineSize - prefix, format, args);
  if (textLength < 0) {
    va_end(copy);
    Deliver(line, prefix);
    return;
  }
  const size_t length = prefix + static_cast<size_t>(textLength);
  if (length < kLineSize) {
    va_end(copy);
    Deliver(line, length);
    return;
  }
  std::unique_ptr<char[]> longLine(new char[length + 1]);
  std::memcpy(longLine.get(), line, prefix);
  std::vsnprintf(longLine.get() + prefix, static_cast<size_t>(textLength) + 1, format, copy);
  va_end(copy);
  Deliver(longLine.get(), length);
}

}  // namespace

void ConsolePrintf(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char line[kLineSize];
  const size_t prefix = FormatLinePrefix(line, now, false, GetCurrentThreadId());
  va_list args;
  va_start(args, format);
  FormatAndDeliver(line, prefix, format, args);
  va_end(args);
}

void ConsolePrintfBare(const char* format, ...) {
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  FormatAndDeliver(line, 0, format, args);
  va_end(args);
}

void SetConsoleSinkForTests(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = std::move(sink);
  g_hasSink.store(static_cast<bool>(g_sink), std::memory_order_release);
}
