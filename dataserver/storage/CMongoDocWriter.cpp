#include "dataserver/storage/CMongoDocWriter.h"

#include "dataserver/storage/CMongoDBManager.h"

namespace {

void DestroyUpdate(tagMongoUpdate* update) {
  if (update == nullptr) return;
  for (bson_t** document : {&update->selector, &update->update, &update->options}) {
    if (*document != nullptr) bson_destroy(*document);
    *document = nullptr;
  }
}

// Runs one update with a borrowed client, then consumes the update.
bool RunUpdate(const char* database, const char* collection, tagMongoUpdate* update, bool many) {
  bool ok = false;
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client != nullptr) {
    mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
    if (coll != nullptr) {
      ok = many ? manager->ReplaceCollections(coll, update) : manager->ReplaceCollection(coll, update);
      mongoc_collection_destroy(coll);
    }
    manager->FreeAClient(client);
  }
  DestroyUpdate(update);
  return ok;
}

}  // namespace

CMongoDocWriter* GetMongoDocWriter() { return CMongoDocWriter::GetInstance(); }

void CMongoDocWriter::InsertOne(const char* database, const char* collection,
                                const bson_t* document) {
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client == nullptr) return;
  mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
  if (coll != nullptr) {
    if (document != nullptr) manager->InsertCollection(coll, document);
    mongoc_collection_destroy(coll);
  }
  manager->FreeAClient(client);
}

bool CMongoDocWriter::UpdateOne(const char* database, const char* collection,
                                tagMongoUpdate* update) {
  return RunUpdate(database, collection, update, false);
}

bool CMongoDocWriter::UpdateMany(const char* database, const char* collection,
                                 tagMongoUpdate* update) {
  return RunUpdate(database, collection, update, true);
}

bool CMongoDocWriter::Update(const char* database, const char* collection, tagMongoUpdate* update,
                             bool many) {
  if (many) {
    UpdateMany(database, collection, update);
  } else {
    UpdateOne(database, collection, update);
  }
  return true;
}
