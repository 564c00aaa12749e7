// Crashes on purpose after installing the crash-report writer, for the
// dumper's tests: "segv" writes through a null pointer, "abort" aborts,
// "overflow" overflows the stack of a worker thread, "log" writes process
// log lines that are still buffered when it writes through a null pointer.
// The program's path is taken from ZORV_CRASH_MODULE_PATH, so that the
// report and the log land in a temporary platform root.
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "framework/xFileLog.h"
#include "framework/xMiniDumper.h"
#include "framework/xThread.h"
#include "platform/BufferedOutput.h"
#include "platform/WinPath.h"

namespace {

__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteThroughNull() {
  volatile int* volatile nowhere = nullptr;  // the compiler must not see the null
  *nowhere = 1;
}

volatile bool g_deeper = true;  // always true; the compiler cannot tell

// Each frame keeps a buffer alive and works after the call, so the
// recursion cannot become a loop.
__attribute__((noinline, no_sanitize("address", "undefined"))) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

class OverflowThread : public xThread {
 public:
  void Execute() override { Recurse(0); }
};

// Bytes in the log files below the program's "Log" directory.
uintmax_t LogBytes(const std::string& programDirectory) {
  uintmax_t bytes = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(programDirectory + "/Log")) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// Exit status when the lines were already written before the crash, so
// that the crash would show nothing; the test runs the child again.
constexpr int kNothingBuffered = 3;

int CrashWithBufferedLines(const std::string& programDirectory) {
  xFileLog log;
  log.Init(L"", L"kelvane.txt");
  log.Write("before the crash");
  // Written now; the writers then pause before they write again.
  platform::FlushBufferedOutputs();
  const uintmax_t written = LogBytes(programDirectory);
  for (int i = 0; i < 100; ++i) log.Write("buffered line %03d", i);
  if (LogBytes(programDirectory) != written) return kNothingBuffered;
  WriteThroughNull();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // No core files from the tests.
  const rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  const char* modulePath = std::getenv("ZORV_CRASH_MODULE_PATH");
  if (modulePath != nullptr) platform::SetModulePathForTests(modulePath);

  xMiniDumper dumper(L"Kelvane");
  if (argc > 1 && std::strcmp(argv[1], "segv") == 0) WriteThroughNull();
  if (argc > 1 && std::strcmp(argv[1], "abort") == 0) std::abort();
  if (argc > 1 && std::strcmp(argv[1], "log") == 0 && modulePath != nullptr) {
    const std::string path = modulePath;
    return CrashWithBufferedLines(path.substr(0, path.rfind('/')));
  }
  if (argc > 1 && std::strcmp(argv[1], "overflow") == 0) {
    OverflowThread thread;
    thread.Start();
    thread.Wait(INFINITE);
  }
  return 0;
}
