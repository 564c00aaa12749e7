// Chains of split JT/T 808 batch uploads.
#include "dataserver/core/CJT808SubPackageAssembler.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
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

// The bytes behind the header of a node whose length field fits it.
std::string_view PayloadOf(const RedisCmdBuffer_S* node) {
  tagGwPacketHeader header;
  if (!header.Read(node->data, node->ValidLength()) || !header.LengthFits(node->ValidLength()))
    return {};
  return {reinterpret_cast<const char*>(node->data) + tagGwPacketHeader::SIZE,
          header.PayloadLength()};
}

uint64_t Digest(const RedisCmdBuffer_S* node) {
  return std::hash<std::string_view>()(PayloadOf(node));
}

// The link that points at the chain's node of the index, or at the node
// that a package of the index would go in front of.
RedisCmdBuffer_S** LinkAt(tagJT808SubPackageChain* chain, uint32_t index) {
  RedisCmdBuffer_S** link = &chain->head;
  for (uint32_t lower = 1; lower < index; ++lower)
    if (chain->present.test(lower - 1)) link = &(*link)->next;
  return link;
}

void ForgetClosed(tagJT808SubPackageChain* chain) {
  std::vector<tagJT808SubPackageChain::Closed>().swap(chain->closed);
}

// Forgets the closed packages older than keepMs.
void ForgetOldClosed(tagJT808SubPackageChain* chain, uint64_t now, uint64_t keepMs) {
  auto& closed = chain->closed;
  auto kept = closed.begin();
  while (kept != closed.end() &&
         static_cast<int64_t>(now - kept->closedMs) > static_cast<int64_t>(keepMs))
    ++kept;
  if (kept == closed.end()) {
    ForgetClosed(chain);
  } else {
    closed.erase(closed.begin(), kept);
  }
}

// Remembers the digests of the chain's packages as an upload closed now.
// The oldest closed packages make room first, so that no more than
// MAX_PACKAGES are ever held (nor room for more allocated).
void RememberClosed(tagJT808SubPackageChain* chain, uint64_t now) {
  auto& closed = chain->closed;
  const size_t room = tagJT808SubPackageChain::MAX_PACKAGES - chain->count;
  if (closed.size() > room)
    closed.erase(closed.begin(), closed.end() - static_cast<std::ptrdiff_t>(room));
  const RedisCmdBuffer_S* node = chain->head;
  for (uint32_t index = 1; index <= tagJT808SubPackageChain::MAX_PACKAGES && node != nullptr;
       ++index) {
    if (!chain->present.test(index - 1)) continue;
    closed.push_back({Digest(node), now, chain->total, index});
    node = node->next;
  }
}

// True when the node carries a package of an upload closed within keepMs
// (the same total, index and bytes).
bool IsClosedPackage(tagJT808SubPackageChain* chain, const RedisCmdBuffer_S* node,
                     const tagGwPacketHeader& header, uint64_t now, uint64_t keepMs) {
  ForgetOldClosed(chain, now, keepMs);
  if (chain->closed.empty()) return false;
  const uint64_t digest = Digest(node);
  for (const tagJT808SubPackageChain::Closed& package : chain->closed)
    if (package.index == header.packageIndex && package.total == header.packageTotal &&
        package.digest == digest)
      return true;
  return false;
}

bool HoldsOnlyCopies(const tagJT808SubPackageChain& chain) {
  return chain.copies.count() == chain.count;
}

// The chain's nodes; the chain is empty afterwards.
RedisCmdBuffer_S* TakeNodes(tagJT808SubPackageChain* chain) {
  RedisCmdBuffer_S* nodes = chain->head;
  chain->head = nullptr;
  chain->count = 0;
  chain->present.reset();
  chain->copies.reset();
  return nodes;
}

// Closes the open upload for another one: its digests are remembered, and
// its packages from index 1 up to the first missing index or copy are
// returned, null when it has no package 1 of its own; the packages behind
// the gap are freed (parsed after it, they would join bytes that never
// followed each other). The chain is empty afterwards.
RedisCmdBuffer_S* Supersede(tagJT808SubPackageChain* chain, uint64_t now) {
  RememberClosed(chain, now);
  if (!chain->present.test(0) || chain->copies.test(0)) {
    FreeNodes(TakeNodes(chain));
    return nullptr;
  }
  RedisCmdBuffer_S* last = chain->head;
  for (uint32_t index = 2; index <= tagJT808SubPackageChain::MAX_PACKAGES; ++index) {
    if (last->next == nullptr || !chain->present.test(index - 1) || chain->copies.test(index - 1))
      break;
    last = last->next;
  }
  FreeNodes(last->next);
  last->next = nullptr;
  return TakeNodes(chain);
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
  if (index == 0 || index > header.packageTotal || !header.LengthFits(node->ValidLength()))
    return ADD_DROP;
  const uint32_t places = std::min<uint32_t>(header.packageTotal, MAX_CHAIN_PACKAGES);
  if (index > places) return ADD_DROP;
  tagJT808SubPackageChain* chain = GetChain(header);
  if (chain == nullptr) return ADD_DROP;

  xAutoLock guard(&chain->lock);
  const uint64_t now = GetMonotonicMs();
  RedisCmdBuffer_S** link = LinkAt(chain, index);
  RedisCmdBuffer_S* held = chain->present.test(index - 1) ? *link : nullptr;
  // No serial number tells two uploads apart. A package of an index the open
  // upload holds is a resent copy when its bytes are the same, else the start
  // of another upload. A copy of a package of an upload closed before is a
  // late repeat, except a last package where the open upload has none: only
  // a last package can be short enough to hold no time, and so the very same
  // bytes in the next upload. It is held as a copy, which gives way to a
  // package of another upload and is parsed only with an upload that
  // completes around it.
  if (held != nullptr && header.packageTotal == chain->total && PayloadOf(held) == PayloadOf(node))
    return ADD_DROP;
  const bool copy = IsClosedPackage(chain, node, header, now, CLOSED_KEEP_MS);
  if (copy && (index != header.packageTotal || held != nullptr || places == 1)) return ADD_DROP;
  RedisCmdBuffer_S* replaced = nullptr;
  if (chain->head != nullptr) {
    if (header.packageTotal != chain->total) {
      if (HoldsOnlyCopies(*chain)) {
        FreeNodes(TakeNodes(chain));
      } else if (index == 1 && !copy) {
        replaced = Supersede(chain, now);
      } else {
        return ADD_DROP;
      }
    } else if (held != nullptr) {
      if (!chain->copies.test(index - 1)) {
        replaced = Supersede(chain, now);
      } else {
        // The copy gives way to a package of another upload.
        node->next = held->next;
        *link = node;
        chain->copies.reset(index - 1);
        FreeRedisCmdBuffer(held);
        chain->lastMoveMs = now;
        return ADD_KEPT;
      }
    }
  }
  if (chain->head == nullptr) chain->total = header.packageTotal;
  link = LinkAt(chain, index);
  node->next = *link;
  *link = node;
  chain->present.set(index - 1);
  if (copy) chain->copies.set(index - 1);
  ++chain->count;
  chain->lastMoveMs = now;
  if (chain->count < places) {
    *out = replaced;
    return replaced != nullptr ? ADD_SUPERSEDED : ADD_KEPT;
  }
  if (header.packageTotal > MAX_CHAIN_PACKAGES) {
    ConsolePrintf("CJT808SubPackageAssembler::AddPackage, split upload of %s reached %u packages, "
                  "parsed as far as it got.\n",
                  header.devIDNO, static_cast<unsigned>(MAX_CHAIN_PACKAGES));
  }
  RememberClosed(chain, now);
  RedisCmdBuffer_S* whole = TakeNodes(chain);
  if (replaced == nullptr) {
    *out = whole;
    return ADD_DELIVER;
  }
  // The splitter starts afresh at each package 1.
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
      const uint64_t now = GetMonotonicMs();
      ForgetOldClosed(chain, now, CLOSED_KEEP_MS);
      if (chain->head == nullptr ||
          static_cast<int64_t>(now - chain->lastMoveMs) <= static_cast<int64_t>(CHAIN_IDLE_MS))
        continue;
      ForgetClosed(chain);
      if (HoldsOnlyCopies(*chain)) {  // late repeats of a parsed upload, no unfinished one
        FreeNodes(TakeNodes(chain));
        continue;
      }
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
