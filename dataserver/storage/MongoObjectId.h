// The "_id" that a document gets before it is first sent to MongoDB, so that
// sending it again after a lost answer finds the copy already stored (a
// duplicate of its own "_id") instead of storing it twice.
#pragma once

#include <bson/bson.h>

// The document with an "_id" (an ObjectId, first, as the driver adds one on
// sending) instead of the given one, which is destroyed; a document that has
// one is returned as it is. The copy is allocated at its exact size.
bson_t* WithObjectId(bson_t* document);
