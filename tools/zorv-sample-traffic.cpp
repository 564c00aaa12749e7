// zorv-sample-traffic: publishes sample gateway traffic on "GW_NOTIFY_"
// through libvarno, so that a freshly started system has something to store:
//
//   zorv-sample-traffic <host> <port> [--rounds N] [--interval SECONDS]
//                       [--start "yyyy-mm-dd hh:mi:ss"]
//
// Each round publishes the messages that tools/SampleTraffic.h lists (JT/T 808
// single and batch reports, whole and split, own-protocol positions and
// alarms, taxi positions and driver records), every position stamped with the
// round's GNSS time. Without --rounds it goes on until it is stopped, a round
// every --interval seconds (10 by default). The GNSS time of a round is the
// local time when it is sent, or, with --start, that time for the first round
// and --interval seconds more for each following one. libvarno.so is loaded
// from beside this program or from $VARNO_LIB; the Redis password comes from
// $VARNO_PASSWORD. Exit status: 0 done, 1 failed, 2 bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/CommandLineNumbers.h"
#include "tools/SampleTraffic.h"
#include "tools/VarnoPublisher.h"

namespace {

const char kChannel[] = "GW_NOTIFY_";

int Usage() {
  std::fprintf(stderr,
               "usage: zorv-sample-traffic <host> <port> [--rounds N] [--interval SECONDS]\n"
               "                           [--start \"yyyy-mm-dd hh:mi:ss\"]\n"
               "  VARNO_LIB       path of libvarno.so (default: beside this program)\n"
               "  VARNO_PASSWORD  Redis password (default: none)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string host = argv[1];
  long port = 0;
  if (!ParseWholeNumber(argv[2], 1, 65535, &port)) return Usage();
  long rounds = 0;
  long interval = 10;
  bool fixedStart = false;
  SampleTime start;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const char* value = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) {
      if (!ParseWholeNumber(value, 1, 1000000, &rounds)) return Usage();
    } else if (std::strcmp(argv[i], "--interval") == 0) {
      if (!ParseWholeNumber(value, 1, 86400, &interval)) return Usage();
    } else if (std::strcmp(argv[i], "--start") == 0) {
      if (!ParseSampleTime(value, &start)) return Usage();
      fixedStart = true;
    } else {
      return Usage();
    }
  }

  const char* password = std::getenv("VARNO_PASSWORD");
  VarnoPublisher publisher;
  if (!publisher.Connect(host, static_cast<int>(port), password != nullptr ? password : "")) {
    std::fprintf(stderr, "zorv-sample-traffic: %s\n", publisher.Error().c_str());
    return 1;
  }
  for (long round = 1; rounds == 0 || round <= rounds; ++round) {
    const SampleTime time =
        fixedStart ? AddSeconds(start, (round - 1) * interval) : SampleTimeNow();
    const std::vector<std::string> messages = MakeSampleRound(time);
    for (const std::string& message : messages) {
      if (!publisher.Publish(kChannel, message)) {
        std::fprintf(stderr, "zorv-sample-traffic: %s\n", publisher.Error().c_str());
        return 1;
      }
    }
    std::printf("round %ld: %zu messages on %s, GNSS time %s\n", round, messages.size(), kChannel,
                FormatSampleTime(time).c_str());
    std::fflush(stdout);
    if (rounds == 0 || round < rounds) std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
  return 0;
}
