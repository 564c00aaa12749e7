// The open chain of one split JT/T 808 batch upload: the queued nodes of its
// packages in arrival order, linked through their next field. Empty when
// head is null. The lock is held for the whole of one AddPackage on the
// chain, and while a sweep looks at it.
#pragma once

#include <cstdint>

#include "framework/xCriticalSection.h"

struct RedisCmdBuffer_S;

struct tagJT808SubPackageChain {
  xCriticalSection lock;
  RedisCmdBuffer_S* head = nullptr;
  RedisCmdBuffer_S* tail = nullptr;
  uint32_t count = 0;
  // Package total announced by the chain's first package.
  uint32_t total = 0;
  // GetMonotonicMs when the last package joined the chain.
  uint64_t lastMoveMs = 0;
};
