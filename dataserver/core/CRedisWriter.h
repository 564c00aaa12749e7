// The data server's one Redis command connection for writes: it holds an
// xRedisClientPool and stores raw bytes in a hash field (the taxi statistics
// block in "DEV_DATABASE"/"STATISTIC"). Start and Stop run on the main thread;
// HSetBin may be called from any thread between them (the client library
// serialises the commands). Failures are silent: HSetBin returns non-zero.
#pragma once

#include <cstdint>
#include <string>

class xRedisClientPool;

class CRedisWriter {
 public:
  // Creates the pool (which loads its binding of the client library) and
  // registers as the instance that GetRedisWriter returns.
  CRedisWriter();
  ~CRedisWriter();

  CRedisWriter(const CRedisWriter&) = delete;
  CRedisWriter& operator=(const CRedisWriter&) = delete;

  // Connects with "..\database.ini" [Redis] IP, Port, Pwd and DB.
  void Start();
  // Connects with the given values (the cache server's settings).
  void Start(const std::string& ip, int32_t port, const std::string& password, int32_t db);
  // Stops and deletes the pool; later HSetBin calls return 1.
  void Stop();
  // 0 when stored; 1 without a pool, library or connection; else the
  // library's result.
  int32_t HSetBin(const char* key, const char* field, const char* data, int32_t length);

 private:
  xRedisClientPool* m_pPool;
};

// The Redis writer that the program (or a test) constructed; null while none
// exists.
CRedisWriter* GetRedisWriter();
