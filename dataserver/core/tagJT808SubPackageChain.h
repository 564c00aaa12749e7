// The open chain of one split JT/T 808 batch upload: the queued nodes of the
// packages received so far, linked through their next field in index order,
// and which indexes are there. Any package may open the chain, so its head is
// the package of the lowest index held; the chain is empty when head is null.
// Beside it, the digests of the packages of the uploads closed last on the
// chain (delivered, or replaced by another), so that a late copy of one of
// them is known as such. The lock is held for the whole of one AddPackage
// on the chain, and while a sweep looks at it.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "framework/xCriticalSection.h"

struct RedisCmdBuffer_S;

struct tagJT808SubPackageChain {
  // Most packages one chain holds (indexes 1 to 256).
  static constexpr uint32_t MAX_PACKAGES = 256;

  xCriticalSection lock;
  RedisCmdBuffer_S* head = nullptr;
  uint32_t count = 0;
  // Package total announced by the packages of the open upload.
  uint32_t total = 0;
  // Bit i set: the package of index i + 1 is in the chain.
  std::bitset<MAX_PACKAGES> present;
  // Bit i set: that package is a copy of a last package closed before.
  std::bitset<MAX_PACKAGES> copies;
  // GetMonotonicMs when the last package joined the chain.
  uint64_t lastMoveMs = 0;

  // A package of an upload closed on the chain: its total, index, a digest
  // of its bytes, and GetMonotonicMs when its upload was closed.
  struct Closed {
    uint64_t digest;
    uint64_t closedMs;
    uint32_t total;
    uint32_t index;
  };
  // The packages of the uploads closed last, oldest first: at most
  // MAX_PACKAGES (an upload closing drops the oldest beyond that), none
  // older than the assembler's keep time once it has looked.
  std::vector<Closed> closed;
};
