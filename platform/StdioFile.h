// What the programs need of an open stdio stream (platform::OpenFile) beyond
// the C library: push its bytes to the disk, and cut it back to a given size.
// Failures, a null stream among them, give false (errno tells the cause).
// Each call works on a stream that one thread owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Writes the stream's buffer and waits until the file's bytes are on the
// disk (fflush, then fsync). False when either step failed.
bool FlushToDisk(FILE* file);

// Flushes the stream (as far as it can) and sets the file's size to `size`;
// the stream's position is then the new end and its error flag is clear.
// False when the file could not be cut.
bool TruncateFile(FILE* file, uint64_t size);

// Takes the exclusive advisory lock (flock) of the stream's file, waiting
// for another holder when `wait`, and checks that the Windows-form path still
// names that very file (it may have been renamed or deleted meanwhile).
// False (the lock not held) when the lock is taken elsewhere and not waited
// for, or the path names another file or none. The lock goes with the close.
bool LockFileAtPath(FILE* file, const std::wstring& path, bool wait);

}  // namespace platform
