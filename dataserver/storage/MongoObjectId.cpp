/*
 * Gives a document a leading ObjectId "_id" by copying it behind one. If allocation or either
 * append fails, the original document is returned untouched.
 */
#include "dataserver/storage/MongoObjectId.h"

bson_t* WithObjectId(bson_t* document) {
  if (bson_has_field(document, "_id")) return document;
  bson_t* identified = bson_sized_new(document->len + 17);  // type, "_id", NUL, 12 bytes
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  if (identified == nullptr || !BSON_APPEND_OID(identified, "_id", &oid) ||
      !bson_concat(identified, document)) {
    if (identified != nullptr) bson_destroy(identified);
    return document;
  }
  bson_destroy(document);
  return identified;
}
