// VirtualAlloc and VirtualFree over mmap. Reservations start on 64 KiB
// boundaries, as Windows places them, and are remembered with their sizes so
// that commits can be checked against them and MEM_RELEASE frees the whole
// region.
#include "platform/WinMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace {

// Reservations start on multiples of this value and their lengths are rounded up to it.
// GetSystemInfo reports the same value as the allocation granularity.
constexpr size_t kGranularity = 65536;

// Once set, VirtualAlloc still checks its arguments but then fails with ERROR_NOT_ENOUGH_MEMORY.
// The flag is atomic, so a test can flip it while other threads are allocating.
std::atomic<bool> gFailForTests{false};

std::mutex& RegionMutex() {
  static std::mutex mutex;
  return mutex;
}
// Base address -> reserved size.
std::map<uintptr_t, size_t>& Regions() {
  // The map is allocated and never deleted, so calls made while global objects are being destroyed
  // still find it.
  static auto* regions = new std::map<uintptr_t, size_t>();
  return *regions;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Only PAGE_READWRITE and PAGE_NOACCESS are recognised. Any other protection makes VirtualAlloc
// reject the call.
bool ProtectionOf(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_READWRITE:
      *prot = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_NOACCESS:
      *prot = PROT_NONE;
      return true;
    default:
      return false;
  }
}

// The reservation holding [begin, end); false when there is none.
// Caller holds RegionMutex.
bool FindRegion(uintptr_t begin, uintptr_t end, uintptr_t* base, size_t* size) {
  auto& regions = Regions();
  // upper_bound returns the first base above begin, so the entry before it is the last reservation
  // starting at or below begin. Example: for a region at 0x10000 of 0x20000 bytes, a range ending
  // at 0x30000 fits, but one ending at 0x31000 does not.
  auto it = regions.upper_bound(begin);
  if (it == regions.begin()) return false;
  --it;
  if (end > it->first + it->second) return false;
  *base = it->first;
  *size = it->second;
  return true;
}

void* Reserve(void* address, size_t size) {
  // The size is rounded up to whole granules, so 70000 bytes becomes 131072.
  size_t length = (size + kGranularity - 1) / kGranularity * kGranularity;
  if (address) {
    // The address is rounded down to its granule, so 0x12345 becomes 0x10000.
    uintptr_t wanted = reinterpret_cast<uintptr_t>(address) / kGranularity * kGranularity;
    void* fixed = ::mmap(reinterpret_cast<void*>(wanted), length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (fixed == MAP_FAILED) return nullptr;
    // A kernel that ignores MAP_FIXED_NOREPLACE treats the address only as a hint and may map
    // elsewhere. A mapping at a different address is therefore undone and counts as failure.
    if (fixed != reinterpret_cast<void*>(wanted)) {  // kernels without MAP_FIXED_NOREPLACE
      ::munmap(fixed, length);
      return nullptr;
    }
    return fixed;
  }
  // Map one granule more and trim, so the region starts on a boundary.
  size_t mapped = length + kGranularity;
  void* raw = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Example: if raw is at 0x...3000, aligned is 0x...10000. The 0xD000 bytes before it are
  // unmapped, along with whatever of the extra granule is left past the tail.
  uintptr_t aligned = (start + kGranularity - 1) / kGranularity * kGranularity;
  if (aligned > start) ::munmap(raw, aligned - start);
  uintptr_t tail = aligned + length;
  uintptr_t mappedEnd = start + mapped;
  if (mappedEnd > tail) ::munmap(reinterpret_cast<void*>(tail), mappedEnd - tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* VirtualAlloc(void* address, size_t size, DWORD allocationType, DWORD protect) {
  int prot = PROT_NONE;
  // The size must be nonzero, and the type must hold MEM_COMMIT, MEM_RESERVE or both, with no
  // other bits.
  if (size == 0 || !ProtectionOf(protect, &prot) ||
      (allocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0 ||
      (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (gFailForTests.load()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const size_t page = PageSize();
  // The lock is held from mapping through registration, so concurrent lookups never see a region
  // half-added.
  std::lock_guard<std::mutex> lock(RegionMutex());
  // A commit without an address reserves too, as on Windows.
  if ((allocationType & MEM_RESERVE) || address == nullptr) {
    void* region = Reserve(address, size);
    if (!region) {
      SetLastError(address ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    size_t length = (size + kGranularity - 1) / kGranularity * kGranularity;
    if (allocationType & MEM_COMMIT) {
      // Only the requested bytes, rounded up to pages, become accessible; the rest of the last
      // granule stays PROT_NONE. Example: 5000 bytes with 4096-byte pages commits 8192.
      size_t committed = (size + page - 1) / page * page;
      if (::mprotect(region, committed, prot) != 0) {
        ::munmap(region, length);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
    }
    // The region is registered only after every step has succeeded, keyed by its base for
    // MEM_RELEASE.
    Regions()[reinterpret_cast<uintptr_t>(region)] = length;
    return region;
  }
  // The range is widened to whole pages, and the returned address is this rounded-down begin.
  // Example: address 0x10100 with size 0x100 commits [0x10000, 0x11000).
  uintptr_t begin = reinterpret_cast<uintptr_t>(address) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) / page * page;
  uintptr_t base = 0;
  size_t regionSize = 0;
  if (!FindRegion(begin, end, &base, &regionSize)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (::mprotect(reinterpret_cast<void*>(begin), end - begin, prot) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reinterpret_cast<void*>(begin);
}

BOOL VirtualFree(void* address, size_t size, DWORD freeType) {
  if (!address || (freeType != MEM_DECOMMIT && freeType != MEM_RELEASE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t page = PageSize();
  std::lock_guard<std::mutex> lock(RegionMutex());
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (freeType == MEM_RELEASE) {
    auto it = Regions().find(start);
    // A release needs the exact base and a size of 0. An unknown base gives ERROR_INVALID_ADDRESS;
    // a nonzero size gives ERROR_INVALID_PARAMETER.
    if (size != 0 || it == Regions().end()) {
      SetLastError(it == Regions().end() ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    ::munmap(address, it->second);
    Regions().erase(it);
    return TRUE;
  }
  uintptr_t begin = start / page * page;
  uintptr_t end = 0;
  uintptr_t base = 0;
  size_t regionSize = 0;
  if (size == 0) {
    // Size 0 at the base decommits the whole reservation.
    auto it = Regions().find(start);
    if (it == Regions().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    end = it->first + it->second;
  } else {
    end = (start + size + page - 1) / page * page;
    if (!FindRegion(begin, end, &base, &regionSize)) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
  }
  // MADV_DONTNEED drops the contents of these private anonymous pages, so a later commit reads
  // zeros; PROT_NONE then removes access.
  void* pages = reinterpret_cast<void*>(begin);
  ::madvise(pages, end - begin, MADV_DONTNEED);
  ::mprotect(pages, end - begin, PROT_NONE);
  return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  info->dwPageSize = static_cast<DWORD>(PageSize());
  info->dwAllocationGranularity = static_cast<DWORD>(kGranularity);
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on error, so any value that is not positive reports one processor.
  info->dwNumberOfProcessors = static_cast<DWORD>(processors > 0 ? processors : 1);
}

namespace platform {

void SetVirtualAllocFailureForTests(bool fail) { gFailForTests.store(fail); }

}  // namespace platform
