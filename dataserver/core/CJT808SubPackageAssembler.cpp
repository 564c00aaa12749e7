// Chains of split JT/T 808 batch uploads.
#include "dataserver/core/CJT808SubPackageAssembler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/core/RedisCmdBufferPool.h"
#include "dataserver/core/tagGwPacketHeader.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"

namespace {

std::atomic<CJT808SubPackageAssembler*> g_pSubPackageAssembler{nullptr};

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

// The chain's nodes; the chain is empty afterwards.
RedisCmdBuffer_S* TakeNodes(tagJT808SubPackageChain* chain) {
  RedisCmdBuffer_S* nodes = chain->head;
  chain->head = nullptr;
  chain->count = 0;
  chain->present.reset();
  return nodes;
}

// The chain's packages from index 1 up to the first missing index; the
// packages behind the gap are freed (parsed after it, they would join bytes
// that never followed each other). The chain is empty afterwards.
RedisCmdBuffer_S* TakeLeadingRun(tagJT808SubPackageChain* chain) {
  RedisCmdBuffer_S* last = chain->head;
  for (uint32_t index = 2; index <= tagJT808SubPackageChain::MAX_PACKAGES; ++index) {
    if (last->next == nullptr || !chain->present.test(index - 1)) break;
    last = last->next;
  }
  FreeNodes(last->next);
  last->next = nullptr;
  return TakeNodes(chain);
}

// Links the node of the given index (2 or more, not yet in the chain) behind
// the chain's packages of lower indexes.
void InsertNode(tagJT808SubPackageChain* chain, RedisCmdBuffer_S* node, uint32_t index) {
  RedisCmdBuffer_S* before = chain->head;  // index 1
  for (uint32_t lower = 2; lower < index; ++lower)
    if (chain->present.test(lower - 1)) before = before->next;
  node->next = before->next;
  before->next = node;
  chain->present.set(index - 1);
  ++chain->count;
}

// True when the node carries the same package as the chain's first one (a
// resent copy): the same total and the same body bytes.
bool IsFirstPackageAgain(const tagJT808SubPackageChain& chain, const RedisCmdBuffer_S* node,
                         const tagGwPacketHeader& header) {
  tagGwPacketHeader first;
  const RedisCmdBuffer_S* head = chain.head;
  if (!first.Read(head->data, head->ValidLength()) || !first.LengthFits(head->ValidLength()) ||
      !header.LengthFits(node->ValidLength()))
    return false;
  return first.packageTotal == header.packageTotal && first.length == header.length &&
         std::memcmp(head->data + tagGwPacketHeader::SIZE, node->data + tagGwPacketHeader::SIZE,
                     header.PayloadLength()) == 0;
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
  // Index and total are the sender's: a package outside its own total has no
  // place, and a chain never has room for more than MAX_CHAIN_PACKAGES.
  const uint32_t index = header.packageIndex;
  if (index == 0 || index > header.packageTotal) return ADD_DROP;
  const uint32_t places = std::min<uint32_t>(header.packageTotal, MAX_CHAIN_PACKAGES);
  tagJT808SubPackageChain* chain = GetChain(header);
  if (chain == nullptr) return ADD_DROP;

  xAutoLock guard(&chain->lock);
  RedisCmdBuffer_S* replaced = nullptr;
  if (index == 1) {
    if (chain->head != nullptr) {
      if (IsFirstPackageAgain(*chain, node, header)) return ADD_DROP;
      replaced = TakeLeadingRun(chain);
    }
    chain->head = node;
    chain->count = 1;
    chain->present.set(0);
    chain->total = header.packageTotal;
  } else {
    if (chain->head == nullptr || header.packageTotal != chain->total || index > places ||
        chain->present.test(index - 1))
      return ADD_DROP;
    InsertNode(chain, node, index);
  }
  chain->lastMoveMs = GetMonotonicMs();
  if (chain->count < places) {
    *out = replaced;
    return replaced != nullptr ? ADD_SUPERSEDED : ADD_KEPT;
  }
  if (header.packageTotal > MAX_CHAIN_PACKAGES) {
    ConsolePrintf("CJT808SubPackageAssembler::AddPackage, split upload of %s reached %u packages, "
                  "parsed as far as it got.\n",
                  header.devIDNO, static_cast<unsigned>(MAX_CHAIN_PACKAGES));
  }
  RedisCmdBuffer_S* whole = TakeNodes(chain);
  if (replaced == nullptr) {
    *out = whole;
    return ADD_DELIVER;
  }
  // The splitter starts afresh at each first package.
  RedisCmdBuffer_S* last = replaced;
  while (last->next != nullptr) last = last->next;
  last->next = whole;
  *out = replaced;
  return ADD_SUPERSEDED;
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
      nodes = TakeNodes(chain);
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
