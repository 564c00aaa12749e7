// A Redis publish/subscribe connection through its own binding of the client
// library (xRedisDll). Begin opens the connection, Subscribe adds a channel
// whose messages the library delivers to a RedisSubscribeCallback on its own
// thread, End closes it. Results: 0 on success, 1 without the library, an
// entry point or a handle, otherwise the library's result. One owner calls
// Begin, Subscribe and End; never End from inside a callback.
#pragma once

#include <cstdint>

#include "libs/varno/Varno.h"  // RedisSubscribeCallback

class xRedisDll;

class xRedisSubscriber {
 public:
  xRedisSubscriber();
  virtual ~xRedisSubscriber();

  xRedisSubscriber(const xRedisSubscriber&) = delete;
  xRedisSubscriber& operator=(const xRedisSubscriber&) = delete;

  int32_t Begin(const char* host, int32_t port, const char* password, int32_t db);
  // Returns once the subscription is in place (0) or has failed.
  int32_t Subscribe(const char* channel, int32_t flag, int32_t maxLength, void* context,
                    RedisSubscribeCallback callback);
  int32_t End();

 private:
  xRedisDll* m_pDll;
  void* m_hHandle = nullptr;
};
