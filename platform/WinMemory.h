// Virtual memory: reserve a region without access (mmap PROT_NONE), commit
// pages of it for reading and writing (mprotect), decommit (madvise
// MADV_DONTNEED + PROT_NONE) and release (munmap of the whole reservation).
// The platform remembers each reservation's size so that MEM_RELEASE with a
// size of 0 frees the whole region, as on Windows. Thread-safe.
#pragma once

#include <cstddef>

#include "WinTypes.h"

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READWRITE = 0x04;

// MEM_RESERVE (address nullptr): a new region of `size` bytes rounded up to
// pages. MEM_COMMIT (address inside a reservation): makes [address, address +
// size) readable and writable. MEM_RESERVE | MEM_COMMIT: both at once.
// Returns the region (or committed) address, nullptr on failure.
void* VirtualAlloc(void* address, size_t size, DWORD allocationType, DWORD protect);

// MEM_DECOMMIT: pages [address, address + size) lose their contents and
// access. MEM_RELEASE: size must be 0 and address the reservation's base.
BOOL VirtualFree(void* address, size_t size, DWORD freeType);

struct SYSTEM_INFO {
  DWORD dwPageSize;
  DWORD dwAllocationGranularity;
  DWORD dwNumberOfProcessors;
};
void GetSystemInfo(SYSTEM_INFO* info);

namespace platform {
// Makes every following VirtualAlloc fail (true) or work again (false), so
// tests can show what happens when memory cannot be had.
void SetVirtualAllocFailureForTests(bool fail);
}  // namespace platform
