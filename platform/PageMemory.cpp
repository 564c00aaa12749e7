/*
 * Wraps mmap, mprotect and madvise to reserve address space without access, then commit and
 * decommit page ranges inside it. Commit and decommit round the given byte range out to whole
 * pages through PageSpan. A test switch makes reservation and commit fail on demand.
 */
#include "platform/PageMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace platform {
namespace {

std::atomic<bool> gFailForTests{false};

// The pages that cover [start, start + bytes).
bool PageSpan(void* start, size_t bytes, void** first, size_t* length) {
  const uintptr_t page = PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(start) / page * page;
  // Example with 4096-byte pages: start 0x1010 and 100 bytes give begin 0x1000 and end 0x2000, so
  // one page.
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) / page * page;
  *first = reinterpret_cast<void*>(begin);
  *length = end - begin;
  // Zero bytes at a page boundary give an empty span, which both callers report as failure.
  return *length > 0;
}

}  // namespace

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* ReserveMemory(size_t bytes) {
  if (bytes == 0 || gFailForTests.load()) return nullptr;
  void* region = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

bool CommitMemory(void* start, size_t bytes) {
  void* first;
  size_t length;
  if (gFailForTests.load() || !PageSpan(start, bytes, &first, &length)) return false;
  return ::mprotect(first, length, PROT_READ | PROT_WRITE) == 0;
}

bool DecommitMemory(void* start, size_t bytes) {
  void* first;
  size_t length;
  if (!PageSpan(start, bytes, &first, &length)) return false;
  // MADV_DONTNEED on private anonymous pages drops their contents, so they read as zeros once
  // committed again; PROT_NONE then makes any access fault.
  return ::madvise(first, length, MADV_DONTNEED) == 0 && ::mprotect(first, length, PROT_NONE) == 0;
}

void ReleaseMemory(void* base, size_t bytes) {
  if (base) ::munmap(base, bytes);
}

void SetMemoryFailureForTests(bool fail) { gFailForTests.store(fail); }

}  // namespace platform
