// Reassembly of split JT/T 808 batch uploads. Per device and message id (key
// "%s%d": device number and id in decimal) it keeps the chain of queued
// nodes of the upload under way, and hands a chain back when its last
// package arrives (deliver) or when a new first package supersedes it.
// Chains are created on first use and kept for the life of the process; a
// chain never holds more nodes than its upload's package total.
//
// Threads: any number of draining threads call AddPackage; the assembler
// lock is held only to find or create a chain, each chain's own lock for
// the whole of one AddPackage on it. A chain handed back has left the table.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "dataserver/core/tagJT808SubPackageChain.h"
#include "framework/xCriticalSection.h"

struct RedisCmdBuffer_S;
struct tagGwPacketHeader;

class CJT808SubPackageAssembler {
 public:
  // Results of AddPackage.
  static constexpr int ADD_KEPT = 0;        // the node waits in its chain
  static constexpr int ADD_SUPERSEDED = 1;  // out: the chain the new first package replaced
  static constexpr int ADD_DROP = 2;        // no chain to join: the caller frees the node
  static constexpr int ADD_DELIVER = 3;     // out: a whole message or a completed chain

  // The first object constructed is the process-wide one until it is
  // destroyed.
  CJT808SubPackageAssembler();
  // Returns the nodes of the chains still open to the node pool.
  virtual ~CJT808SubPackageAssembler();

  CJT808SubPackageAssembler(const CJT808SubPackageAssembler&) = delete;
  CJT808SubPackageAssembler& operator=(const CJT808SubPackageAssembler&) = delete;

  // The chain of the header's key, created empty when missing; null when the
  // header has no usable device number.
  tagJT808SubPackageChain* GetChain(const tagGwPacketHeader& header);

  // Takes the node (one packet at its start, header already validated by the
  // caller) and sets out to the chain to parse for results 1 and 3.
  int AddPackage(RedisCmdBuffer_S* node, RedisCmdBuffer_S** out);

  // Number of keys in the table.
  size_t GetChainCount();

 private:
  xCriticalSection m_lock;
  std::map<std::string, std::unique_ptr<tagJT808SubPackageChain>> m_chains;
};

// The process-wide assembler: the first one constructed, or one of its own
// when the program made none.
CJT808SubPackageAssembler* GetSubPackageAssembler();
