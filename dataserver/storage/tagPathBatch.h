// One thread's pending batch of position documents: the tick at which the
// batch began (monotonic milliseconds, reset after every flush) and the
// documents in arrival order, owned by the batch. Its own thread appends to
// it and the flusher of CVehiclePathData takes what waits too long; both do
// so under the batch's lock, which is never held during a database call.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <vector>

#include "framework/xCriticalSection.h"

// bson_t's alignment attribute sits on its typedef, which template arguments
// drop (with a warning); containers hold the plain struct pointer instead,
// which converts to and from bson_t* as it stands.
typedef struct _bson_t* BsonDocPtr;

struct tagPathBatch {
  xCriticalSection lock;
  uint64_t startTick = 0;
  std::vector<BsonDocPtr> documents;
};
