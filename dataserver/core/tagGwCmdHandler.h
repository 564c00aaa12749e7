// One row of a gateway handler table: a message id and the handler that
// takes packets with that id. Tables are plain arrays searched in row order;
// the dispatcher (CRedisDevStatusCmd) holds them by pointer, so each program
// (and each test) brings its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagGwPacketHeader;

// devIDNO: the packet's device number (a C string inside the packet);
// header: the decoded header, null when the caller is the gps cache replay;
// payload/length: the bytes behind the 98-byte header. Non-zero when the
// packet was taken. Handlers run on the draining threads and must not keep
// the pointers beyond the call.
typedef int (*GwCmdHandlerFn)(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                              const uint8_t* payload, uint32_t length);

// Per-item processor of JT/T 808 batch uploads: (device number, item, item
// length). The data server's stores the position; the cache server's keeps
// the item for its cache file.
typedef int (*GwBatchItemFn)(const char* devIDNO, const uint8_t* item, uint32_t length);

struct tagGwCmdHandler {
  uint32_t msgId;
  GwCmdHandlerFn handler;
};
