// The gateway channel intake: the subscription to "GW_NOTIFY_", the queue of
// raw messages and the thread that owns both, with its 20 CProcessDataThread
// workers.
//
// The subscription callback runs on the Redis client library's delivery
// thread and only copies the message into a pooled node and appends it under
// the channel lock. The channel thread and every worker take the whole queue
// at once (TakeAll) and process its nodes outside the lock: JT/T 808 batch
// uploads go to the sub-package assembler, every other message to the
// packet walk of CRedisDevStatusCmd. A node goes back to the pool once its
// message has been handled, also when the drain of its batch is cut short.
//
// One process-wide instance (xSingleInstance); Start and Stop/Wait come from
// the program's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

struct RedisCmdBuffer_S;

class CRedisSubscribeChannel : public xThread, public xSingleInstance<CRedisSubscribeChannel> {
 public:
  static constexpr int PROCESS_THREAD_COUNT = 20;
  static constexpr uint32_t NODE_POOL_COUNT = 100;
  static constexpr uint64_t IDLE_WARNING_MS = 300000;

  // Creates the node pool (100 nodes).
  CRedisSubscribeChannel();
  // Returns the nodes still queued to the pool, then deletes the pool.
  ~CRedisSubscribeChannel() override;

  // Channel to subscribe to; empty (the default) takes the data server's
  // CServerConfig::GetNotifyChannel. The cache server sets its own before
  // Start.
  void SetNotifyChannel(const std::string& name);

  // RedisSubscribeCallback: queues the message when context (the channel)
  // is not null. Returns 1.
  static int OnSubscribe(int reserved, const char* data, int length, void* context);
  // Copies the message (cut to 4096 bytes) into a node and appends it.
  // Returns 1.
  int PushData(const char* data, int length);
  // Detaches the whole queue; null when it is empty.
  RedisCmdBuffer_S* TakeAll();
  // One drain step: 0 after a one-second stop-aware sleep on an empty queue,
  // 1 when a batch was processed.
  int ProcData();

  // Routes a JT/T 808 batch upload to the sub-package assembler and returns
  // 1 (the node is no longer the caller's); 0 for any other packet.
  int ProcSubPackage(RedisCmdBuffer_S* node);
  // Parses a delivered chain, and returns its nodes to the pool.
  void ProcBatchPackage(RedisCmdBuffer_S* chain);
  void FreeChain(RedisCmdBuffer_S* chain);

  void Execute() override;

 private:
  static bool IsBatchUpload(const RedisCmdBuffer_S* node);
  void ProcRedisData(RedisCmdBuffer_S* node);
  std::string NotifyChannel() const;

  xCriticalSection m_lock;
  RedisCmdBuffer_S* m_pHead = nullptr;
  RedisCmdBuffer_S* m_pTail = nullptr;
  int32_t m_nMaxBulkInsertCount = 0;  // copied from the settings, not read
  std::string m_strNotifyChannel;
};
