// One write of CMongoDocWriter that MongoDB did not take and that waits to be
// sent again: an insert of `document` (with its "_id", so that sending it
// again never stores it twice) or, when that is null, the update triple,
// one document or many. `sequence` gives its place among the held writes
// (increasing from the oldest; 32 bits, in the padding after `many`: a
// larger struct moves into the next allocation size, which cost some 200
// bytes a held write). Owns its documents.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "dataserver/storage/tagMongoUpdate.h"

struct tagHeldMongoWrite {
  std::string database;
  std::string collection;
  bson_t* document = nullptr;
  tagMongoUpdate update = {nullptr, nullptr, nullptr};
  bool many = false;
  uint32_t sequence = 0;
};
