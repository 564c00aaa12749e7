// Why one MongoDB write failed, for a caller that keeps the write for
// another attempt. `passing` when a later attempt may well succeed: the
// server could not be reached, the connection broke, the login failed, or
// the server answered a passing error (an election, a primary that stepped
// down, a shut-down). `reason` is the failure as a log line shows it: the
// server's code and message ("10107 not primary"), or the driver's text.
// A plain value; copy it freely.
#pragma once

#include <string>

struct tagMongoWriteFailure {
  bool passing = false;
  std::string reason;
};
