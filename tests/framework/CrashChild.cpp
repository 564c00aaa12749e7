// Crashes on purpose after installing the crash-report writer, for the
// dumper's tests: "segv" writes through a null pointer, "abort" aborts,
// "overflow" overflows the stack of a worker thread. The
// program's path is taken from ZORV_CRASH_MODULE_PATH, so that the report
// lands in a temporary platform root.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/xMiniDumper.h"
#include "framework/xThread.h"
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
  if (argc > 1 && std::strcmp(argv[1], "overflow") == 0) {
    OverflowThread thread;
    thread.Start();
    thread.Wait(INFINITE);
  }
  return 0;
}
