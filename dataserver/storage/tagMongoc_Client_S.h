// One node of the MongoDB client cache: a driver client and the next cached
// node. Nodes come from one process-wide locked node pool that the client
// manager creates and destroys; a node taken from it starts with both fields
// null. The pool functions are thread-safe.
#pragma once

#include <cstdint>

typedef struct _mongoc_client_t mongoc_client_t;

struct tagMongoc_Client_S {
  mongoc_client_t* client;
  tagMongoc_Client_S* next;
};

// Creates the pool with `count` nodes; a second call keeps the first pool.
void CreateMongoClientPool(uint32_t count);
// Deletes the pool and its free nodes; nodes still handed out stay valid
// memory and are released when given back.
void DestroyMongoClientPool();
// A node with both fields null.
tagMongoc_Client_S* GetMongoClient();
// Gives a node back (its client must already be stored elsewhere or
// destroyed); null is ignored.
void FreeMongoClient(tagMongoc_Client_S* node);
