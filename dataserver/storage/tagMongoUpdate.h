// The argument of one MongoDB update: selector, update document and options
// document (for example {"upsert": true}), built by the caller. The update
// operations of CMongoDocWriter consume it: they destroy the three documents.
#pragma once

#include <bson/bson.h>

struct tagMongoUpdate {
  bson_t* selector;
  bson_t* update;
  bson_t* options;  // may be null
};
