// Publishes prebuilt gateway messages on a Redis channel as fast as the
// server takes them, or paced: one thread and one hiredis connection per
// publisher connection, each keeping up to `window` PUBLISH commands in
// flight (pipelining), so that the publisher is not what a load run
// measures. A message goes out on the connection its LoadMessage names, in
// the order of the list. Publish blocks until every reply has come back.
// One object, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/load/LoadTraffic.h"

class LoadPublisher {
 public:
  struct Target {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string password;
    std::string channel = "GW_NOTIFY_";
    int connections = 4;
    int window = 512;  // commands in flight per connection
  };

  struct Result {
    bool ok = false;
    std::string error;
    int64_t startMs = 0;  // wall clock, ms since the epoch: first command sent
    int64_t endMs = 0;    // last reply received
    uint64_t messages = 0;
    uint64_t items = 0;
    // Replies that counted fewer receivers than expected.
    uint64_t shortDeliveries = 0;
  };

  explicit LoadPublisher(Target target) : target_(std::move(target)) {}

  // Publishes every message; `itemsPerSecond` 0 sends as fast as possible,
  // otherwise the uploads leave at that rate of items (each connection its
  // share). `receivers` is the subscriber count every PUBLISH should report.
  Result Publish(const std::vector<LoadMessage>& messages, double itemsPerSecond,
                 int receivers) const;

  // Wall clock in ms since the epoch (the clock of the programs' log lines).
  static int64_t NowMs();

 private:
  Target target_;
};
