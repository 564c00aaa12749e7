// The gateway channel intake: the subscription to "GW_NOTIFY_", the queue of
// raw messages and the thread that owns both, with its 20 CProcessDataThread
// workers.
//
// The subscription callback runs on the Redis client library's delivery
// thread and only copies the message into a pooled node and appends it under
// the channel lock. The channel thread and every worker take the whole queue
// at once (TakeAll) and handle it in two steps. First, under the filing
// lock, every JT/T 808 batch upload packet of the batch is filed into the
// sub-package assembler: the packages of a split upload come back to back in
// the queue but may fall into batches taken by different threads, so the
// taking and the filing of one batch finish before the next thread may take
// its own, and every package reaches the assembler in queue order. Then,
// outside every lock and in parallel with the other threads, the chains that
// the filing completed are parsed and the other packets go to the packet
// walk of CRedisDevStatusCmd. A node goes back to the pool once its message
// has been handled, also when the drain of its batch is cut short; the drain
// also lets the pool give back, every few seconds, what a burst left.
//
// At a stop the subscription ends first, then the queue is drained to its
// end, so no message taken from Redis is dropped.
//
// One process-wide instance (xSingleInstance); Start and Stop/Wait come from
// the program's main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

struct RedisCmdBuffer_S;
struct tagGwPacketHeader;

class CRedisSubscribeChannel : public xThread, public xSingleInstance<CRedisSubscribeChannel> {
 public:
  static constexpr int PROCESS_THREAD_COUNT = 20;
  static constexpr uint32_t NODE_POOL_COUNT = 100;
  static constexpr uint64_t IDLE_WARNING_MS = 300000;
  // How often the channel thread drops the assembler's idle chains.
  static constexpr uint64_t CHAIN_SWEEP_MS = 30000;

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
  // One drain step: 0 after a one-second sleep on an empty queue, which the
  // stop of `caller` (the thread that drains) ends, 1 when a batch was
  // processed. Without a caller, the channel's own stop ends the sleep.
  int ProcData();
  int ProcData(xThread& caller);

  // Routes a JT/T 808 batch upload to the sub-package assembler and parses
  // the chain that it completes, if any; returns 1 (the node is no longer
  // the caller's). 0 for any other packet.
  int ProcSubPackage(RedisCmdBuffer_S* node);
  // Parses a delivered chain, and returns its nodes to the pool.
  void ProcBatchPackage(RedisCmdBuffer_S* chain);
  void FreeChain(RedisCmdBuffer_S* chain);

  void Execute() override;

 private:
  // What a drain step does after filing, in queue order: walk a message or
  // parse a chain that the filing completed. Either way `nodes` is a list
  // through next that goes back to the pool afterwards.
  struct Work {
    RedisCmdBuffer_S* nodes;
    bool chain;
  };

  // A well-formed JT/T 808 batch upload packet within `available` bytes.
  static bool IsBatchUpload(const tagGwPacketHeader& header, uint32_t available);
  // Takes the node of one batch upload packet: files it and returns the
  // chain that it completes or supersedes (null when none); frees it when
  // the assembler drops it.
  RedisCmdBuffer_S* FileSubPackage(RedisCmdBuffer_S* node);
  // Files the batch upload packets of one message; queues the message for
  // the walk when it has other packets (or bytes that the walk reports).
  void FileMessage(RedisCmdBuffer_S* node, std::vector<Work>& work);
  void FileBatch(RedisCmdBuffer_S* batch, std::vector<Work>& work);
  // Appends to work; on failure the nodes go back to the pool.
  static void AddWork(std::vector<Work>& work, RedisCmdBuffer_S* nodes, bool chain);
  void ProcWork(const std::vector<Work>& work);
  // Drain steps until the queue is found empty; on the channel thread once
  // it is stopping.
  void DrainQueue();
  void ProcRedisData(RedisCmdBuffer_S* node);
  std::string NotifyChannel() const;

  // Held by one draining thread from TakeAll until its batch is filed.
  std::mutex m_filingLock;
  xCriticalSection m_lock;
  RedisCmdBuffer_S* m_pHead = nullptr;
  RedisCmdBuffer_S* m_pTail = nullptr;
  int32_t m_nMaxBulkInsertCount = 0;  // copied from the settings, not read
  std::string m_strNotifyChannel;
};
