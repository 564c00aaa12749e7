/*
 * Installs, once per process, handlers for five crash signals that run on an alternate stack, and
 * provides the report helpers a filter may call inside a handler. OnCrashSignal lets the first
 * crashing thread write out the buffered outputs and run the filter set by
 * SetUnhandledExceptionFilter, while later threads wait on g_crashState. Each thread then restores
 * the default action and raises the signal again. The helpers format on the stack and use only
 * open, read, write and close.
 */
#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/BufferedOutput.h"
#include "platform/ThreadCrashStack.h"

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<long> g_utcOffsetSeconds{0};
// 0: no crash yet; 1: a thread is writing its report; 2: done.
std::atomic<int> g_crashState{0};

const char* SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Small writers for the report: no allocation, no stdio.
void WriteText(int fd, const char* text) {
  // Loops over short writes; an error other than EINTR, or a write of nothing, ends the text
  // silently.
  size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteNumber(int fd, long long value) {
  char digits[24];
  char* end = digits + sizeof(digits) - 1;
  *end = '\0';
  char* p = end;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the most negative value, whose magnitude has no
  // signed form; e.g. -42 gives magnitude 42, the digits "42", then "-" in front of them.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  WriteText(fd, p);
}

void WriteHex(int fd, uintptr_t value) {
  // Room for "0x", two digits per byte of the value and the NUL; zero still gives one digit,
  // "0x0".
  char digits[2 + 2 * sizeof(uintptr_t) + 1];
  char* p = digits + sizeof(digits) - 1;
  *p = '\0';
  do {
    *--p = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  WriteText(fd, p);
}

// Appends a file in 4096-byte pieces; a file that cannot be opened adds nothing, and a read or
// write error stops the copy, keeping what was already written.
void CopyFile(int fd, const char* path) {
  const int source = open(path, O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(source, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    if (done < n) break;
  }
  close(source);
}

void OnCrashSignal(int signalNumber, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  int expected = 0;
  // Only the thread that moves the state from 0 to 1 writes; setting 2 at the end releases the
  // waiting threads early.
  if (g_crashState.compare_exchange_strong(expected, 1)) {
    // The lines that the process log and the console still hold come first:
    // they tell what led to the crash.
    platform::WriteOutBufferedOutputs();
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter != nullptr) {
      EXCEPTION_POINTERS exception = {signalNumber, info != nullptr ? info->si_code : 0,
                                      info != nullptr ? info->si_addr : nullptr,
                                      static_cast<DWORD>(gettid()), context};
      filter(&exception);
    }
    g_crashState = 2;
  } else {
    // Another thread is writing its report; give it up to about ten seconds.
    const timespec step = {0, 50 * 1000 * 1000};
    // 200 steps of 50 ms; after that the thread goes on to its default action even if the report
    // is unfinished.
    for (int i = 0; i < 200 && g_crashState.load() == 1; ++i) nanosleep(&step, nullptr);
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // From now on this signal takes its default action, so the raise below and any later crash of
  // the same kind end the process instead of entering this handler again.
  sigaction(signalNumber, &fallback, nullptr);
  errno = savedErrno;
  // Pending until this handler returns, then the default action ends the
  // process (a fault would also come back by itself).
  raise(signalNumber);
}

void DaysToCivil(long long days, int* year, int* month, int* day) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  days += 719468;
  // Eras of 400 years, 146097 days each, with years starting in March; subtracting 146096 makes
  // the division round down for negative counts. For days 0: 719468, era 4, dayOfEra 135080,
  // yearOfEra 369, dayOfYear 306, monthIndex 10, so day 1, month 1, year 369 + 1600 + 1 = 1970.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  static const bool installed = [] {
    // Never destroyed: the handlers stay for the life of the process. Built
    // in static storage, so leak checkers see what it holds.
    alignas(platform::ThreadCrashStack) static unsigned char stackStorage[sizeof(
        platform::ThreadCrashStack)];
    new (stackStorage) platform::ThreadCrashStack;
    // The first backtrace() loads its unwinder, which must not happen in
    // the handler.
    void* frames[2];
    backtrace(frames, 2);
    const time_t now = time(nullptr);
    struct tm local = {};
    // Read here because localtime_r is not async-signal-safe; the offset then stays fixed for the
    // run.
    if (localtime_r(&now, &local) != nullptr) g_utcOffsetSeconds = local.tm_gmtoff;
    struct sigaction action = {};
    action.sa_sigaction = OnCrashSignal;
    // Without SA_NODEFER the signal stays blocked while its handler runs, which the raise at the
    // handler's end relies on.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kCrashSignals) sigaction(signalNumber, &action, nullptr);
    return true;
  }();
  (void)installed;
  return g_filter.exchange(filter);
}

namespace platform {

bool CreateCrashDirectory(const char* nativeDirectory) {
  char path[4096];
  const size_t length = std::strlen(nativeDirectory);
  if (length == 0 || length >= sizeof(path)) return false;
  std::memcpy(path, nativeDirectory, length + 1);
  // Starting at 1 skips the root of an absolute path; each separator and the end cut the path for
  // one mkdir, e.g. "/a/b" makes "/a" at index 2, then "/a/b" at index 4.
  for (size_t i = 1; i <= length; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char kept = path[i];
    path[i] = '\0';
    // EEXIST is accepted even for a part that is a file; the final stat then refuses a result that
    // is not a directory.
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return false;
    path[i] = kept;
  }
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void GetCrashLocalTime(SYSTEMTIME* time) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds.load();
  long long days = seconds / 86400;
  long long secondOfDay = seconds % 86400;
  // The remainder keeps the sign of the dividend: seconds -1 gives day 0 and -1, turned into day
  // -1 at second 86399, 1969-12-31 23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  int year, month, day;
  DaysToCivil(days, &year, &month, &day);
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  // Sunday is 0, so days 0 gives 4; adding 11 rather than 4 keeps the sum positive before 1970
  // (days -1 gives 3, a Wednesday).
  time->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  time->wDay = static_cast<WORD>(day);
  time->wHour = static_cast<WORD>(secondOfDay / 3600);
  time->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  time->wSecond = static_cast<WORD>(secondOfDay % 60);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

bool WriteCrashReport(const char* nativePath, int dumpLevel, const EXCEPTION_POINTERS* exception) {
  if ((dumpLevel & 2) == 0) {
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  const int fd = open(nativePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  WriteText(fd, "Crash report\nSignal: ");
  WriteNumber(fd, exception->signalNumber);
  WriteText(fd, " (");
  WriteText(fd, SignalName(exception->signalNumber));
  WriteText(fd, ")\nCode: ");
  WriteNumber(fd, exception->signalCode);
  WriteText(fd, "\nFault address: ");
  WriteHex(fd, reinterpret_cast<uintptr_t>(exception->faultAddress));
  WriteText(fd, "\nThread id: ");
  WriteNumber(fd, exception->threadId);
  WriteText(fd, "\nProcess id: ");
  WriteNumber(fd, getpid());
  WriteText(fd, "\nDump level: ");
  WriteNumber(fd, dumpLevel);
  WriteText(fd, "\n\nBacktrace:\n");
  void* frames[64];
  // At most 64 frames, the handler's own included; backtrace_symbols_fd writes to the descriptor
  // instead of allocating strings.
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  WriteText(fd, "\nMemory map:\n");
  CopyFile(fd, "/proc/self/maps");
  close(fd);
  return true;
}

}  // namespace platform
