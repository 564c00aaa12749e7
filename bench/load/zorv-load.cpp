// zorv-load: the load harness. Starts a real Redis, Trossel and Kelvane from
// a fresh platform root (in $TMPDIR), publishes JT/T 808 batch uploads and
// reports every stage of the road: its rate and the process's peak resident
// size (bench/load/LoadRun.h says how each is timed).
//
//   zorv-load [--items N] [--bursts N] [--devices N] [--connections N]
//             [--split SHARE] [--seed N] [--sustain ITEMS_PER_SECOND]
//             [--minutes N] [--flush-ms MS] [--trossel-away SECONDS]
//
// --items        items of each burst (500000: a write pass of a million rows)
// --bursts       bursts, one after the other (2: the first warms the
//                programs' record pools, the last is checked against the
//                goals)
// --devices      devices sending them (3000)
// --connections  publisher connections (4)
// --split        share of the uploads split into sub-packages (0.2)
// --sustain      then publish at this rate for --minutes minutes (5) and show
//                whether the road keeps up
// --flush-ms     Trossel's cache file interval in ms instead of its minute
//                (short smoke runs only)
// --trossel-away Trossel not started: the bursts go out SECONDS apart and
//                the report shows Kelvane's memory and the rows it wrote
//                without cache files
// Finds the built programs through ZORV_BUILD_DIR (scripts/load.sh sets it).
// Exit status: 0 every stage measured, 1 the run failed, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/load/LoadRun.h"
#include "tools/CommandLineNumbers.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zorv-load [--items N] [--bursts N] [--devices N] [--connections N]\n"
               "                 [--split SHARE] [--seed N] [--sustain ITEMS_PER_SECOND]\n"
               "                 [--minutes N] [--flush-ms MS] [--trossel-away SECONDS]\n");
  return 2;
}

bool Real(const char* text, double low, double high, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  LoadRun::Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    long number = 0;
    double real = 0;
    if (name == "--items" && ParseWholeNumber(value, 1, 100000000, &number)) {
      options.items = static_cast<size_t>(number);
    } else if (name == "--bursts" && ParseWholeNumber(value, 1, 10, &number)) {
      options.bursts = static_cast<int>(number);
    } else if (name == "--devices" && ParseWholeNumber(value, 1, 1000000, &number)) {
      options.devices = static_cast<int>(number);
    } else if (name == "--connections" && ParseWholeNumber(value, 1, 64, &number)) {
      options.connections = static_cast<int>(number);
    } else if (name == "--split" && Real(value, 0, 1, &real)) {
      options.splitShare = real;
    } else if (name == "--seed" && ParseWholeNumber(value, 0, 0x7FFFFFFF, &number)) {
      options.seed = static_cast<uint32_t>(number);
    } else if (name == "--sustain" && Real(value, 1, 10000000, &real)) {
      options.sustainRate = real;
    } else if (name == "--minutes" && ParseWholeNumber(value, 1, 600, &number)) {
      options.sustainMinutes = static_cast<int>(number);
    } else if (name == "--flush-ms" && ParseWholeNumber(value, 100, 3600000, &number)) {
      options.flushMs = static_cast<int>(number);
    } else if (name == "--trossel-away" && ParseWholeNumber(value, 1, 3600, &number)) {
      options.awaySeconds = static_cast<int>(number);
    } else {
      return Usage();
    }
  }
  LoadRun run(options);
  return run.Run();
}
