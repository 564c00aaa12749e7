// The process-wide pool of RedisCmdBuffer_S nodes (a locked node pool that
// grows by 8 and gives its idle free list back after three minutes without
// an allocation). The channel creates it with 100 nodes and destroys it, and
// its drain gives back what a burst left (ReleaseIdleRedisCmdBuffers).
// All functions are thread-safe.
#pragma once

#include <cstdint>

#include "dataserver/core/RedisCmdBuffer_S.h"

// Creates the pool once; a second call keeps the first pool.
void CreateRedisCmdBufferPool(uint32_t count);
// Deletes the pool and its free nodes.
void DestroyRedisCmdBufferPool();
// A node from the pool (contents as last freed: callers Reset it). Creates
// the pool with 100 nodes when none exists.
RedisCmdBuffer_S* AllocRedisCmdBuffer();
// Returns a node to the pool; null is ignored.
void FreeRedisCmdBuffer(RedisCmdBuffer_S* node);
// At most every 10 s: deletes the free nodes beyond the pool's initial count
// (all of them when none was taken for three minutes) and hands their memory
// back to the system. Cheap when not due.
void ReleaseIdleRedisCmdBuffers();
// Nodes handed out and not yet returned.
int64_t GetRedisCmdBufferInUse();
// Nodes on the pool's free list (0 without a pool).
uint32_t GetRedisCmdBufferFreeCount();
