// One queued gateway message: up to 4096 raw bytes as published, their
// length, and the link to the next node of a queue or of a sub-package chain.
// Nodes come from the process-wide pool of RedisCmdBufferPool.h; a node
// belongs to exactly one queue, chain or thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

struct RedisCmdBuffer_S {
  static constexpr uint32_t DATA_SIZE = 4096;

  uint8_t data[DATA_SIZE];
  uint32_t length;  // valid bytes in data
  RedisCmdBuffer_S* next;

  // Zeroes data, length and next before the node is used.
  void Reset() {
    std::memset(data, 0, sizeof(data));
    length = 0;
    next = nullptr;
  }

  // Valid bytes, never more than the node holds.
  uint32_t ValidLength() const { return length < DATA_SIZE ? length : DATA_SIZE; }
};
