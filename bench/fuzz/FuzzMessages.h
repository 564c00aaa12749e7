// Gateway messages of a fuzz input: back to back, each a 2-byte little-endian
// length and that many bytes (a length past the end takes what is left).
// PushMessages queues them on a channel as the subscription would. Header
// only; the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataserver/core/CRedisSubscribeChannel.h"

inline void PushMessages(CRedisSubscribeChannel& channel, const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset + 2 <= size) {
    size_t length = data[offset] | (data[offset + 1] << 8);
    offset += 2;
    if (length > size - offset) length = size - offset;
    channel.PushData(reinterpret_cast<const char*>(data + offset), static_cast<int>(length));
    offset += length;
  }
}
