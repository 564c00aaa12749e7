// The held writes of CMongoDocWriter in the order they were made, kept as
// one list per collection (database and collection name), each oldest
// first by sequence. Writes of different collections never touch the same
// document, so only the order within a collection matters: the sender takes
// the oldest held write and the writes after it in its collection, while
// those of other collections stay where they are. So a command of one
// collection is made of its writes however they interleave with others, and
// taking them off costs no more than taking off the front of a list.
//
// Not thread-safe: CMongoDocWriter calls it under its lock. The writes stay
// the caller's; the queue holds pointers to them while they are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dataserver/storage/tagHeldMongoWrite.h"

class CHeldWriteQueue {
 public:
  // A write newer than every write held (its sequence the largest).
  void Append(tagHeldMongoWrite* write);
  size_t Size() const { return m_nSize; }
  bool Empty() const { return m_nSize == 0; }
  // The held writes of the collection of the oldest held write, oldest
  // first; not empty. Valid until the queue next changes.
  const std::deque<tagHeldMongoWrite*>& OldestCollection() const;
  // Takes `write`, the oldest held write of its collection, off the queue.
  void RemoveOldest(const tagHeldMongoWrite* write);
  // The place of the held write `write` (found by its collection and
  // sequence), for another to take; null when it is not held.
  tagHeldMongoWrite** Find(const tagHeldMongoWrite& write);
  // Numbers the held writes afresh from 1 in the order they were made;
  // returns the last number given (0 when none is held).
  uint32_t Renumber();
  // Takes every write off the queue and gives them back.
  std::vector<tagHeldMongoWrite*> TakeAll();

 private:
  struct Collection {
    std::string database;
    std::string collection;
    std::deque<tagHeldMongoWrite*> writes;  // oldest first
  };
  // The list of the collection of `write`, or null.
  Collection* Of(const tagHeldMongoWrite& write);
  // Every held write, collection by collection.
  std::vector<tagHeldMongoWrite*> All() const;

  std::vector<Collection> m_collections;  // those that hold writes
  size_t m_nSize = 0;
};
