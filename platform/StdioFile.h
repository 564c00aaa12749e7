// What the programs need of an open stdio stream (platform::OpenFile) beyond
// the C library: push its bytes to the disk, and cut it back to a given size.
// Failures, a null stream among them, give false (errno tells the cause).
// Each call works on a stream that one thread owns.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Writes the stream's buffer and waits until the file's bytes are on the
// disk (fflush, then fsync). False when either step failed.
bool FlushToDisk(FILE* file);

// Flushes the stream (as far as it can) and sets the file's size to `size`;
// the stream's position is then the new end and its error flag is clear.
// False when the file could not be cut.
bool TruncateFile(FILE* file, uint64_t size);

}  // namespace platform
