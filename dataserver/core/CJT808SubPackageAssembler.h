// Reassembly of split JT/T 808 batch uploads. Per device and message id (key
// "%s%d": device number and id in decimal) it keeps the chain of queued
// nodes of the upload under way, each package placed by its index, and hands
// the chain back in index order once every index from 1 to the upload's total
// is there (deliver), whatever order they came in, or when a package of
// another upload supersedes it. Terminals resend packages, so repeats and
// reordering are normal, and the gateway's header carries no serial number:
// uploads are told apart by index, total and bytes only. Any package opens a
// chain when none is open. A package whose index the chain holds is a repeat
// when its bytes are the same, else it starts another upload, and so does a
// package 1 that announces another total than the chain's; any other package
// of another total is dropped. The digests of the packages of the uploads
// closed on a chain (delivered or superseded) are kept for CLOSED_KEEP_MS,
// the last MAX_CHAIN_PACKAGES of them, until an idle sweep drops the open
// upload. A copy of one of them is a late repeat and is dropped, so that a
// package resent after one or more later uploads neither parses its items
// again nor joins a later upload, except a copy of a last package where the
// open upload has none (a short last package may hold no time, and the next
// upload then the very same bytes): that is held as a copy, which gives
// way to any package of another upload at its index or of another total, is
// never handed back with a superseded upload, and is parsed only with an
// upload that completes around it; a chain of a copy alone goes at the idle
// sweep without a console line. Chains are created on first use and kept
// for the life of the process.
//
// What one unfinished upload can hold is bounded: a chain never holds more
// nodes than its upload's package total, nor more than MAX_CHAIN_PACKAGES
// (an upload of more packages is handed back once its first 256 are there,
// and its later packages are dropped), and DropIdleChains, run periodically
// by the channel thread, returns the nodes of chains that no package has
// joined for more than CHAIN_IDLE_MS to the pool.
//
// Threads: any number of draining threads call AddPackage; the assembler
// lock is held only to find or create a chain (or to list them for a
// sweep), each chain's own lock for the whole of one AddPackage on it. A
// chain handed back has left the table.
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
  static constexpr int ADD_KEPT = 0;  // the node waits in its chain
  // out: the packages of the chain that a package of another upload
  // replaced, as far as they ran in index order from 1 (the rest is freed;
  // a chain without its package 1 gives none, and the result is then the
  // new package's alone);
  // when the new upload is complete at once (a total of 1), its package
  // follows them.
  static constexpr int ADD_SUPERSEDED = 1;
  // The node is not joined (a repeat, another total, an index outside its
  // total or past MAX_CHAIN_PACKAGES): the caller frees it.
  static constexpr int ADD_DROP = 2;
  static constexpr int ADD_DELIVER = 3;  // out: a whole message, or a complete chain

  // A real split upload has a few dozen packages of at most 1023 body bytes
  // each; 256 packages (about 1 MB of nodes) leave room for the largest
  // uploads terminals send while bounding what one device can pin.
  static constexpr uint32_t MAX_CHAIN_PACKAGES = tagJT808SubPackageChain::MAX_PACKAGES;
  // The packages of one upload follow each other within seconds, also with
  // the terminal's retransmissions; a chain unmoved for five minutes is
  // never completed.
  static constexpr uint64_t CHAIN_IDLE_MS = 300000;
  // A terminal resends a package within seconds or a minute or two of its
  // first copy, possibly after later uploads; the digests of closed uploads
  // are kept this long.
  static constexpr uint64_t CLOSED_KEEP_MS = CHAIN_IDLE_MS;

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
  // caller) and sets out to the nodes to parse, linked in index order, for
  // results 1 and 3.
  int AddPackage(RedisCmdBuffer_S* node, RedisCmdBuffer_S** out);

  // Drops every open chain that no package has joined for more than
  // CHAIN_IDLE_MS (monotonic clock): its nodes go back to the pool, the
  // digests its chain kept are forgotten, and one console line reports the
  // sweep; digests older than CLOSED_KEEP_MS are forgotten too. Returns the
  // number of chains dropped (a chain of copies alone is freed uncounted).
  size_t DropIdleChains();

  // Number of keys in the table.
  size_t GetChainCount();

 private:
  xCriticalSection m_lock;
  std::map<std::string, std::unique_ptr<tagJT808SubPackageChain>> m_chains;
};

// The process-wide assembler: the first one constructed, or one of its own
// when the program made none.
CJT808SubPackageAssembler* GetSubPackageAssembler();
