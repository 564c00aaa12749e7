// What became of the documents of one insert (CMongoDBManager::
// InsertDocuments). The documents before `answered` reached the server,
// which wrote every one of them except those in `refused`; from `answered`
// on, none is known to be written, because the server could not be reached
// or the connection broke. Filled by the insert on the calling thread.
#pragma once

#include <cstddef>
#include <vector>

#include "dataserver/storage/tagMongoWriteError.h"

struct tagMongoInsertResult {
  size_t answered = 0;
  // In index order.
  std::vector<tagMongoWriteError> refused;
};
