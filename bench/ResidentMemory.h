// The resident size of a process in MB, read from /proc/<pid>/statm (this
// process's by default), for the memory benchmarks. Any thread. Header only.
#pragma once

#include <fstream>
#include <string>

inline double ResidentMb(const std::string& process = "self") {
  std::ifstream statm("/proc/" + process + "/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096.0 / (1024.0 * 1024.0);
}
