// Address space reserved without access and committed page by page: the
// backing of the memory stream. Reserve maps with PROT_NONE, Commit makes
// pages readable and writable, Decommit drops their contents (they read as
// zeros when committed again) and their access, Release unmaps. Failures give
// null or false and change nothing. Thread-safe; a region belongs to its
// caller, who passes its size back.
#pragma once

#include <cstddef>

namespace platform {

// The page size of the machine.
size_t PageSize();

// A new region of `bytes` rounded up to pages, without access; null on
// failure (also for 0 bytes).
void* ReserveMemory(size_t bytes);
// [start, start + bytes) rounded out to pages, inside a reservation.
bool CommitMemory(void* start, size_t bytes);
bool DecommitMemory(void* start, size_t bytes);
// The whole region of `bytes` that ReserveMemory gave.
void ReleaseMemory(void* base, size_t bytes);

// Makes every following ReserveMemory and CommitMemory fail (true) or work
// again (false), so that tests can show what happens without memory.
void SetMemoryFailureForTests(bool fail);

}  // namespace platform
