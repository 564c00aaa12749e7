// A Redis command connection through its own binding of the client library
// (xRedisDll): Start connects, HSetBin writes one hash field of raw bytes,
// Stop closes. Without the library, an entry point or a handle the calls
// return 1 or do nothing. One owner starts, uses and stops it; HSetBin may
// be called from several threads once started (the library serialises).
#pragma once

#include <cstdint>

class xRedisDll;

class xRedisClientPool {
 public:
  xRedisClientPool();
  virtual ~xRedisClientPool();

  xRedisClientPool(const xRedisClientPool&) = delete;
  xRedisClientPool& operator=(const xRedisClientPool&) = delete;

  // Connects unless a handle is held; the library's result is not looked at,
  // the handle it leaves decides whether later calls go through.
  void Start(const char* host, int32_t port, const char* password, int32_t db);
  // 0 when stored; 1 without a handle or entry point; else the library's result.
  int32_t HSetBin(const char* key, const char* field, const char* data, int32_t length);
  void Stop();

 private:
  xRedisDll* m_pDll;
  void* m_hHandle = nullptr;
};
