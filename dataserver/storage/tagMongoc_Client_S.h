// One node of the MongoDB client cache: a driver client, the cancellable
// client that owns it (whose connections a stop can cut), whether it was
// made for a stop, and the next cached node. Nodes come from one
// process-wide locked node pool that the client manager creates and
// destroys; a node taken from it starts with every field null or false. The
// pool functions are thread-safe.
#pragma once

#include <cstdint>

typedef struct _mongoc_client_t mongoc_client_t;
class CCancellableMongoClient;

struct tagMongoc_Client_S {
  mongoc_client_t* client;
  tagMongoc_Client_S* next;
  CCancellableMongoClient* owner;
  bool forStop;  // made with the stop's short time-outs
};

// Creates the pool with `count` nodes; a second call keeps the first pool.
void CreateMongoClientPool(uint32_t count);
// Deletes the pool and its free nodes; nodes still handed out stay valid
// memory and are released when given back.
void DestroyMongoClientPool();
// A node with every field null or false.
tagMongoc_Client_S* GetMongoClient();
// Gives a node back (its client must already be stored elsewhere or
// destroyed); null is ignored.
void FreeMongoClient(tagMongoc_Client_S* node);
