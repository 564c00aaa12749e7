// Subscription, queue and drain of the gateway channel.
#include "dataserver/core/CRedisSubscribeChannel.h"

#include <cstring>

#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CProcessDataThread.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "framework/MonotonicClock.h"
#include "framework/xApplication.h"
#include "framework/xAutoLock.h"
#include "framework/xIniFile.h"
#include "framework/xRedisSubscription.h"
#include "platform/WinTime.h"

namespace {

void FreeNodes(RedisCmdBuffer_S* node) {
  while (node != nullptr) {
    RedisCmdBuffer_S* next = node->next;
    FreeRedisCmdBuffer(node);
    node = next;
  }
}

void StopWorkers(CProcessDataThread* workers) {
  for (int i = 0; i < CRedisSubscribeChannel::PROCESS_THREAD_COUNT; ++i) workers[i].Stop();
  for (int i = 0; i < CRedisSubscribeChannel::PROCESS_THREAD_COUNT; ++i) workers[i].Wait(INFINITE);
}

}  // namespace

CRedisSubscribeChannel::CRedisSubscribeChannel() {
  if (GetServerConfig() != nullptr) m_nMaxBulkInsertCount = GetServerConfig()->GetMaxBulkInsertCount();
  CreateRedisCmdBufferPool(NODE_POOL_COUNT);
}

CRedisSubscribeChannel::~CRedisSubscribeChannel() {
  FreeNodes(TakeAll());
  DestroyRedisCmdBufferPool();
}

void CRedisSubscribeChannel::SetNotifyChannel(const std::string& name) { m_strNotifyChannel = name; }

std::string CRedisSubscribeChannel::NotifyChannel() const {
  if (!m_strNotifyChannel.empty()) return m_strNotifyChannel;
  CServerConfig* config = GetServerConfig();
  return config != nullptr ? config->GetNotifyChannel() : std::string();
}

int CRedisSubscribeChannel::OnSubscribe(int reserved, const char* data, int length, void* context) {
  if (context != nullptr) static_cast<CRedisSubscribeChannel*>(context)->PushData(data, length);
  return 1;
}

int CRedisSubscribeChannel::PushData(const char* data, int length) {
  if (data == nullptr || length < 0) length = 0;
  uint32_t size = static_cast<uint32_t>(length);
  if (size > RedisCmdBuffer_S::DATA_SIZE) {
    // The whole packets within the first 4096 bytes still reach their handlers.
    ConsolePrintf("CRedisSubscribeChannel::PushData, message of %u bytes cut to %u bytes.\n", size,
                  static_cast<unsigned>(RedisCmdBuffer_S::DATA_SIZE));
    size = RedisCmdBuffer_S::DATA_SIZE;
  }
  RedisCmdBuffer_S* node = AllocRedisCmdBuffer();
  node->Reset();
  if (size > 0) std::memcpy(node->data, data, size);
  node->length = size;

  xAutoLock guard(&m_lock);
  if (m_pHead == nullptr) {
    m_pHead = m_pTail = node;
  } else {
    m_pTail->next = node;
    m_pTail = node;
  }
  return 1;
}

RedisCmdBuffer_S* CRedisSubscribeChannel::TakeAll() {
  xAutoLock guard(&m_lock);
  RedisCmdBuffer_S* head = m_pHead;
  m_pHead = m_pTail = nullptr;
  return head;
}

int CRedisSubscribeChannel::ProcData() { return ProcData(*this); }

int CRedisSubscribeChannel::ProcData(xThread& caller) {
  // Every draining thread passes here at least once a second, whatever the
  // traffic, so a burst's nodes go back within seconds of its end.
  ReleaseIdleRedisCmdBuffers();
  std::vector<Work> work;
  bool taken;
  {
    std::lock_guard<std::mutex> filing(m_filingLock);
    RedisCmdBuffer_S* batch = TakeAll();
    taken = batch != nullptr;
    if (taken) FileBatch(batch, work);
  }
  if (!taken) {
    // On the caller's own stop: a worker stays idle while the channel
    // thread, already stopping, finishes its last message.
    caller.SleepSeconds(1);
    return 0;
  }
  ProcWork(work);
  return 1;
}

void CRedisSubscribeChannel::FileBatch(RedisCmdBuffer_S* batch, std::vector<Work>& work) {
  RedisCmdBuffer_S* next = batch;
  try {
    while (next != nullptr) {
      RedisCmdBuffer_S* node = next;
      next = node->next;
      node->next = nullptr;
      FileMessage(node, work);  // the node is never ours afterwards, also when it throws
    }
  } catch (...) {
    // The batch ends here: what was filed before is still processed, the
    // messages after the failing one are dropped.
    int dropped = 0;
    for (RedisCmdBuffer_S* rest = next; rest != nullptr; rest = rest->next) ++dropped;
    FreeNodes(next);
    ConsolePrintf("CRedisSubscribeChannel::ProcData, exception while processing a message, "
                  "%d queued messages dropped.\n",
                  dropped);
  }
}

void CRedisSubscribeChannel::AddWork(std::vector<Work>& work, RedisCmdBuffer_S* nodes, bool chain) {
  if (nodes == nullptr) return;
  try {
    work.push_back(Work{nodes, chain});
  } catch (...) {
    FreeNodes(nodes);
    throw;
  }
}

void CRedisSubscribeChannel::FileMessage(RedisCmdBuffer_S* node, std::vector<Work>& work) {
  const uint32_t length = node->ValidLength();
  tagGwPacketHeader first;
  if (first.Read(node->data, length) && IsBatchUpload(first, length) && first.length == length) {
    // A message of one batch upload packet joins its chain as it is.
    AddWork(work, FileSubPackage(node), true);
    return;
  }
  bool walk = false;
  try {
    uint32_t offset = 0;
    while (offset < length) {
      const uint8_t* packet = node->data + offset;
      tagGwPacketHeader header;
      if (!header.Read(packet, length - offset) || !header.LengthFits(length - offset)) {
        walk = true;  // the walk reports or skips what is left
        break;
      }
      if (IsBatchUpload(header, length - offset)) {
        // A chain links whole nodes, each starting with its packet.
        RedisCmdBuffer_S* copy = AllocRedisCmdBuffer();
        copy->Reset();
        std::memcpy(copy->data, packet, header.length);
        copy->length = header.length;
        AddWork(work, FileSubPackage(copy), true);
      } else {
        walk = true;
      }
      offset += header.length;
    }
  } catch (...) {
    FreeRedisCmdBuffer(node);
    throw;
  }
  if (walk) {
    AddWork(work, node, false);
  } else {
    FreeRedisCmdBuffer(node);
  }
}

void CRedisSubscribeChannel::ProcWork(const std::vector<Work>& work) {
  for (size_t i = 0; i < work.size(); ++i) {
    try {
      if (work[i].chain) {
        ProcBatchPackage(work[i].nodes);
      } else {
        ProcRedisData(work[i].nodes);
      }
    } catch (...) {
      // The batch ends here; the rest is dropped unprocessed and its nodes
      // go back to the pool.
      for (size_t j = i; j < work.size(); ++j) FreeNodes(work[j].nodes);
      ConsolePrintf("CRedisSubscribeChannel::ProcData, exception while processing a message, "
                    "%d queued messages dropped.\n",
                    static_cast<int>(work.size() - i - 1));
      return;
    }
    FreeNodes(work[i].nodes);
  }
}

void CRedisSubscribeChannel::DrainQueue() {
  // A stopping thread's drain step returns at once on an empty queue.
  while (ProcData() != 0) {
  }
}

void CRedisSubscribeChannel::ProcRedisData(RedisCmdBuffer_S* node) {
  GetDevStatusCmd()->ProcRedisData(node);
}

bool CRedisSubscribeChannel::IsBatchUpload(const tagGwPacketHeader& header, uint32_t available) {
  // Anything that is not a well-formed batch upload goes to the packet walk,
  // which reports or skips it.
  return header.kind == GW_KIND_JT808 && header.msgId == JT808_MSG_BATCH_LOCATION &&
         header.LengthFits(available) && header.devIDNO != nullptr;
}

RedisCmdBuffer_S* CRedisSubscribeChannel::FileSubPackage(RedisCmdBuffer_S* node) {
  RedisCmdBuffer_S* chain = nullptr;
  int result;
  try {
    result = GetSubPackageAssembler()->AddPackage(node, &chain);
  } catch (...) {
    FreeRedisCmdBuffer(node);
    throw;
  }
  if (result == CJT808SubPackageAssembler::ADD_DROP) {
    FreeRedisCmdBuffer(node);
    return nullptr;
  }
  return result == CJT808SubPackageAssembler::ADD_KEPT ? nullptr : chain;
}

int CRedisSubscribeChannel::ProcSubPackage(RedisCmdBuffer_S* node) {
  tagGwPacketHeader header;
  const uint32_t available = node->ValidLength();
  if (!header.Read(node->data, available) || !IsBatchUpload(header, available)) return 0;
  RedisCmdBuffer_S* chain = FileSubPackage(node);
  if (chain == nullptr) return 1;
  try {
    ProcBatchPackage(chain);
  } catch (...) {
    FreeChain(chain);
    throw;
  }
  FreeChain(chain);
  return 1;
}

void CRedisSubscribeChannel::ProcBatchPackage(RedisCmdBuffer_S* chain) {
  GetDevStatusCmd()->ProcBatchGpsPackage(chain);
}

void CRedisSubscribeChannel::FreeChain(RedisCmdBuffer_S* chain) { FreeNodes(chain); }

void CRedisSubscribeChannel::Execute() {
  CProcessDataThread* workers = new CProcessDataThread[PROCESS_THREAD_COUNT];
  for (int i = 0; i < PROCESS_THREAD_COUNT; ++i) workers[i].Start();

  xIniFile ini(xApplication().GetModuleDirectory() + L"..\\database.ini");
  xRedisSubscription::Target target;
  target.host = ini.ReadStringA("Redis", "IP", "127.0.0.1");
  target.port = ini.ReadInt(L"Redis", L"Port", 6619);
  target.password = ini.ReadStringA("Redis", "Pwd", kDefaultRedisPassword);
  target.db = ini.ReadInt(L"Redis", L"DB", 0);
  target.channel = NotifyChannel();
  target.flag = 1;
  target.maxLength = static_cast<int32_t>(RedisCmdBuffer_S::DATA_SIZE);
  target.context = this;
  target.callback = &CRedisSubscribeChannel::OnSubscribe;
  // Redis may come up after the program: the subscription is tried again
  // every few seconds until it is in place or the channel is stopped.
  xRedisSubscription subscription(target, [](xRedisSubscription::Failure failure) {
    if (failure == xRedisSubscription::BEGIN_FAILED) {
      ConsolePrintf("CRedisSubscribeChannel::Execute,Failed to execute init Subscriber.\n");
    } else {
      ConsolePrintf("CRedisSubscribeChannel::Execute, Failed to execute VARNO_Subscribe\n");
    }
  });
  if (!subscription.Open(*this)) {
    StopWorkers(workers);
    delete[] workers;
    return;
  }

  ConsolePrintf("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver started.\n");
  uint64_t idleMark = GetMonotonicMs();
  uint64_t sweepMark = idleMark;
  while (!IsStopping()) {
    if (ProcData() != 0) {
      idleMark = GetMonotonicMs();
    } else if (static_cast<int64_t>(GetMonotonicMs() - idleMark) >
               static_cast<int64_t>(IDLE_WARNING_MS)) {
      ConsolePrintf(
          "CRedisSubscribeChannel::Execute, Channel :%s  No data for more than 5 minutes .\n",
          target.channel.c_str());
      idleMark = GetMonotonicMs();
    }
    if (static_cast<int64_t>(GetMonotonicMs() - sweepMark) >= static_cast<int64_t>(CHAIN_SWEEP_MS)) {
      GetSubPackageAssembler()->DropIdleChains();
      sweepMark = GetMonotonicMs();
    }
  }

  // No message arrives once the subscription has ended; every message that
  // was queued before is handled before the threads end, first by all of
  // them, then by this thread alone for what a worker left behind.
  subscription.End();
  DrainQueue();
  StopWorkers(workers);
  DrainQueue();
  delete[] workers;
  ConsolePrintf("CRedisSubscribeChannel::Execute, Websocket Cmd Receiver Stop.\n");
  Sleep(10);
}
