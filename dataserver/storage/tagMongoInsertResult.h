// What became of the documents of one insert (CMongoDBManager::
// InsertDocuments), by their index among the documents given: the server
// wrote every document except those in `unwritten`, which are not known to
// be written (the server could not be reached, the connection broke, or it
// answered with a passing error such as an election's) and are to be sent
// again, and those in `refused`, which it refused for good; `why` says why
// documents were left unwritten, as a log line shows it. Filled by the
// insert on the calling thread.
#pragma once

#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "dataserver/storage/tagMongoWriteError.h"

struct tagMongoInsertResult {
  // In index order.
  std::vector<size_t> unwritten;
  // In index order.
  std::vector<tagMongoWriteError> refused;
  // The last failure that left documents unwritten: the server's code and
  // message ("10107 not primary") or the driver's text; empty when none did.
  std::string why;
  // Documents were left unwritten by a server that sheds load (MongoDB's
  // 462, or its labels SystemOverloadedError and RetryableError).
  bool overloaded = false;

  // Nothing is known of `count` documents: every one is unwritten.
  void NoneWritten(size_t count) {
    refused.clear();
    why.clear();
    overloaded = false;
    unwritten.resize(count);
    std::iota(unwritten.begin(), unwritten.end(), size_t{0});
  }
};
