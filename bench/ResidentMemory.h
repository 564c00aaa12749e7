// The resident size of this process in MB, read from /proc/self/statm, for
// the memory benchmarks. Any thread. Header only.
#pragma once

#include <fstream>

inline double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096.0 / (1024.0 * 1024.0);
}
