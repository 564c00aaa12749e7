// Debug privilege from the effective capability set of /proc/self/status.
#include "platform/WinProcess.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {

namespace {
constexpr int kCapSysPtrace = 19;  // linux/capability.h
}

bool EnableDebugPrivilege() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "CapEff:") != 0) continue;
    const uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapSysPtrace) & 1u;
  }
  return false;
}

}  // namespace platform
