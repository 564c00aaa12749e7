// The C heap's free memory handed back to the system. Memory freed by a
// program stays with the allocator (glibc keeps freed blocks in its arenas,
// and returns a region only when nothing above it is still in use), so the
// resident size after a burst stays at its peak. ReleaseFreeHeapMemory gives
// the free pages of every arena back. Thread-safe; its cost grows with the
// number of free blocks, so callers run it now and then, never per free.
#pragma once

namespace platform {

void ReleaseFreeHeapMemory();

}  // namespace platform
