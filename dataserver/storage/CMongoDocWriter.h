// Stateless write helpers over the client manager: insert one document, or
// update one or many documents, of any collection. Each call borrows a
// client, gets the collection, runs the operation and gives everything back.
// Thread-safe; one global instance reached through GetMongoDocWriter.
#pragma once

#include <bson/bson.h>

#include "dataserver/storage/tagMongoUpdate.h"
#include "framework/xSingleInstance.h"

class CMongoDocWriter : public xSingleInstance<CMongoDocWriter> {
 public:
  CMongoDocWriter() = default;
  virtual ~CMongoDocWriter() = default;

  CMongoDocWriter(const CMongoDocWriter&) = delete;
  CMongoDocWriter& operator=(const CMongoDocWriter&) = delete;

  // The document stays the caller's.
  void InsertOne(const char* database, const char* collection, const bson_t* document);
  // The update's three documents are destroyed whatever happens. False when
  // no client or collection could be had or the update failed.
  bool UpdateOne(const char* database, const char* collection, tagMongoUpdate* update);
  bool UpdateMany(const char* database, const char* collection, tagMongoUpdate* update);
  // many: UpdateMany, else UpdateOne. Always true.
  bool Update(const char* database, const char* collection, tagMongoUpdate* update, bool many);
};

CMongoDocWriter* GetMongoDocWriter();
