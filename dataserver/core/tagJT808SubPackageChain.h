// The open chain of one split JT/T 808 batch upload: the queued nodes of the
// packages received so far, linked through their next field in index order,
// and which indexes are there. Any package may open the chain, so its head is
// the package of the lowest index held; the chain is empty when head is null.
// Beside it, the digests of the packages of the upload last closed on the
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
  // Bit i set: that package is a copy of the upload closed last.
  std::bitset<MAX_PACKAGES> copies;
  // GetMonotonicMs when the last package joined the chain.
  uint64_t lastMoveMs = 0;

  // The upload closed last: its package total (0: none remembered), a digest
  // of each of its packages' bytes by index - 1 (bit set in closedPresent
  // where it had one), and GetMonotonicMs when it was closed.
  uint32_t closedTotal = 0;
  std::vector<uint64_t> closedDigests;
  std::bitset<MAX_PACKAGES> closedPresent;
  uint64_t closedMs = 0;
};
