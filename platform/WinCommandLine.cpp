#include "platform/WinCommandLine.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "platform/TextConvert.h"

namespace platform {
namespace {

std::mutex g_overrideMutex;

// Made on first use and never destroyed: the command line is read while the
// programs' global objects are constructed, possibly before this file's own
// globals would be.
std::vector<std::wstring>& OverrideArgs() {
  static auto* args = new std::vector<std::wstring>();
  return *args;
}

}  // namespace

std::vector<std::wstring> GetCommandLineArgs() {
  {
    std::lock_guard<std::mutex> guard(g_overrideMutex);
    if (!OverrideArgs().empty()) return OverrideArgs();
  }
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return {};
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Arguments are NUL-terminated, one after the other.
  std::vector<std::wstring> args;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(WideFromUtf8(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

void SetCommandLineForTests(std::vector<std::wstring> args) {
  std::lock_guard<std::mutex> guard(g_overrideMutex);
  OverrideArgs() = std::move(args);
}

}  // namespace platform
