// The open chain of one split JT/T 808 batch upload: the queued nodes of the
// packages received so far, linked through their next field in index order,
// and which indexes are there. The chain is opened by a package of index 1,
// so its head is always that package; it is empty when head is null. The
// lock is held for the whole of one AddPackage on the chain, and while a
// sweep looks at it.
#pragma once

#include <bitset>
#include <cstdint>

#include "framework/xCriticalSection.h"

struct RedisCmdBuffer_S;

struct tagJT808SubPackageChain {
  // Most packages one chain holds (indexes 1 to 256).
  static constexpr uint32_t MAX_PACKAGES = 256;

  xCriticalSection lock;
  RedisCmdBuffer_S* head = nullptr;
  uint32_t count = 0;
  // Package total announced by the chain's first package.
  uint32_t total = 0;
  // Bit i set: the package of index i + 1 is in the chain.
  std::bitset<MAX_PACKAGES> present;
  // GetMonotonicMs when the last package joined the chain.
  uint64_t lastMoveMs = 0;
};
