// Why one MongoDB write failed, for a caller that keeps the write for
// another attempt. `passing` when a later attempt may well succeed: the
// server could not be reached, the connection broke, the login failed, or
// the server answered a passing error (an election, a primary that stepped
// down, a shut-down, a server that sheds load). `overloaded` when the server
// said it sheds load (MongoDB's 462, or the labels SystemOverloadedError and
// RetryableError): the next attempts back off. `reason` is the failure as a
// log line shows it: the server's code and message ("10107 not primary"), or
// the driver's text. A plain value; copy it freely.
#pragma once

#include <string>

struct tagMongoWriteFailure {
  bool passing = false;
  bool overloaded = false;
  std::string reason;
};
