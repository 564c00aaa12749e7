// Chains of split JT/T 808 batch uploads.
#include "dataserver/core/CJT808SubPackageAssembler.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"

namespace {

std::atomic<CJT808SubPackageAssembler*> g_pSubPackageAssembler{nullptr};

enum class PackageRole { kFirst, kMiddle, kLast };

uint32_t FreeNodes(RedisCmdBuffer_S* node) {
  uint32_t count = 0;
  while (node != nullptr) {
    RedisCmdBuffer_S* next = node->next;
    FreeRedisCmdBuffer(node);
    node = next;
    ++count;
  }
  return count;
}

PackageRole RoleOf(const tagGwPacketHeader& header) {
  if (header.packageIndex == 1) return PackageRole::kFirst;
  if (header.packageIndex == header.packageTotal) return PackageRole::kLast;
  return PackageRole::kMiddle;
}

}  // namespace

CJT808SubPackageAssembler::CJT808SubPackageAssembler() {
  CJT808SubPackageAssembler* none = nullptr;
  g_pSubPackageAssembler.compare_exchange_strong(none, this);
}

CJT808SubPackageAssembler::~CJT808SubPackageAssembler() {
  CJT808SubPackageAssembler* self = this;
  g_pSubPackageAssembler.compare_exchange_strong(self, nullptr);
  for (auto& entry : m_chains) FreeNodes(entry.second->head);
}

tagJT808SubPackageChain* CJT808SubPackageAssembler::GetChain(const tagGwPacketHeader& header) {
  if (header.devIDNO == nullptr) return nullptr;
  char key[64];
  std::snprintf(key, sizeof(key), "%s%d", header.devIDNO, static_cast<int>(header.msgId));
  xAutoLock guard(&m_lock);
  std::unique_ptr<tagJT808SubPackageChain>& chain = m_chains[key];
  if (!chain) chain.reset(new tagJT808SubPackageChain);
  return chain.get();
}

int CJT808SubPackageAssembler::AddPackage(RedisCmdBuffer_S* node, RedisCmdBuffer_S** out) {
  *out = nullptr;
  node->next = nullptr;
  tagGwPacketHeader header;
  if (!header.Read(node->data, node->ValidLength())) return ADD_DROP;
  if (header.subPackageFlag == 0) {
    *out = node;
    return ADD_DELIVER;
  }
  PackageRole role = RoleOf(header);
  tagJT808SubPackageChain* chain = GetChain(header);
  if (chain == nullptr) return ADD_DROP;

  xAutoLock guard(&chain->lock);
  if (chain->head == nullptr) {
    if (role != PackageRole::kFirst) return ADD_DROP;
    chain->head = chain->tail = node;
    chain->count = 1;
    chain->total = header.packageTotal;
    chain->lastMoveMs = GetMonotonicMs();
    return ADD_KEPT;
  }
  if (role == PackageRole::kFirst) {
    *out = chain->head;
    chain->head = chain->tail = node;
    chain->count = 1;
    chain->total = header.packageTotal;
    chain->lastMoveMs = GetMonotonicMs();
    return ADD_SUPERSEDED;
  }
  // An upload has no more packages than its first package announced: middles
  // past the room left for the last one are repeats (or claim a larger
  // total), and would let a chain grow for ever.
  if (role == PackageRole::kMiddle && chain->count + 1 >= chain->total) return ADD_DROP;
  chain->tail->next = node;
  chain->tail = node;
  ++chain->count;
  chain->lastMoveMs = GetMonotonicMs();
  if (role == PackageRole::kMiddle) {
    if (chain->count < MAX_CHAIN_PACKAGES) return ADD_KEPT;
    ConsolePrintf("CJT808SubPackageAssembler::AddPackage, split upload of %s reached %u packages, "
                  "parsed as far as it got.\n",
                  header.devIDNO, static_cast<unsigned>(MAX_CHAIN_PACKAGES));
  }
  *out = chain->head;
  chain->head = chain->tail = nullptr;
  chain->count = 0;
  return ADD_DELIVER;
}

size_t CJT808SubPackageAssembler::DropIdleChains() {
  std::vector<tagJT808SubPackageChain*> chains;
  {
    xAutoLock guard(&m_lock);
    chains.reserve(m_chains.size());
    for (auto& entry : m_chains) chains.push_back(entry.second.get());
  }
  // Chains are never removed from the table, so the pointers stay valid.
  size_t dropped = 0;
  uint32_t packages = 0;
  std::string firstDevice;
  for (tagJT808SubPackageChain* chain : chains) {
    RedisCmdBuffer_S* nodes;
    {
      xAutoLock guard(&chain->lock);
      if (chain->head == nullptr ||
          static_cast<int64_t>(GetMonotonicMs() - chain->lastMoveMs) <=
              static_cast<int64_t>(CHAIN_IDLE_MS))
        continue;
      nodes = chain->head;
      chain->head = chain->tail = nullptr;
      chain->count = 0;
    }
    if (dropped++ == 0) {
      tagGwPacketHeader header;
      if (header.Read(nodes->data, nodes->ValidLength()) && header.devIDNO != nullptr)
        firstDevice = header.devIDNO;
    }
    packages += FreeNodes(nodes);
  }
  if (dropped > 0) {
    ConsolePrintf("CJT808SubPackageAssembler::DropIdleChains, %zu unfinished split uploads dropped "
                  "after more than %u s without a package (%u packages; device %s%s).\n",
                  dropped, static_cast<unsigned>(CHAIN_IDLE_MS / 1000), packages,
                  firstDevice.c_str(), dropped > 1 ? " and others" : "");
  }
  return dropped;
}

size_t CJT808SubPackageAssembler::GetChainCount() {
  xAutoLock guard(&m_lock);
  return m_chains.size();
}

CJT808SubPackageAssembler* GetSubPackageAssembler() {
  CJT808SubPackageAssembler* assembler = g_pSubPackageAssembler.load();
  if (assembler != nullptr) return assembler;
  static CJT808SubPackageAssembler fallback;
  assembler = g_pSubPackageAssembler.load();
  return assembler != nullptr ? assembler : &fallback;
}
