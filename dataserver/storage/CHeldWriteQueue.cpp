/*
 * Keeps held writes in one deque per collection, each oldest first by sequence, inside a vector
 * that lists only collections holding writes, with m_nSize counting them all. Append must come in
 * rising sequence: Find's binary search and OldestCollection's comparison of list fronts both rely
 * on it.
 */
#include "dataserver/storage/CHeldWriteQueue.h"

#include <algorithm>

CHeldWriteQueue::Collection* CHeldWriteQueue::Of(const tagHeldMongoWrite& write) {
  for (Collection& list : m_collections)
    if (list.collection == write.collection && list.database == write.database) return &list;
  return nullptr;
}

void CHeldWriteQueue::Append(tagHeldMongoWrite* write) {
  Collection* list = Of(*write);
  if (list == nullptr) {
    m_collections.push_back({write->database, write->collection, {}});
    // Taken from back() after push_back, since growing the vector may move every list.
    list = &m_collections.back();
  }
  list->writes.push_back(write);
  ++m_nSize;
}

const std::deque<tagHeldMongoWrite*>& CHeldWriteQueue::OldestCollection() const {
  // Reads the first list unchecked, so the queue must hold a write.
  const Collection* oldest = &m_collections.front();
  for (const Collection& list : m_collections)
    if (list.writes.front()->sequence < oldest->writes.front()->sequence) oldest = &list;
  return oldest->writes;
}

void CHeldWriteQueue::RemoveOldest(const tagHeldMongoWrite* write) {
  Collection* list = Of(*write);
  // Anything but the front of its list is left alone.
  if (list == nullptr || list->writes.front() != write) return;
  list->writes.pop_front();
  --m_nSize;
  // A collection without held writes leaves, so that the lists stay few.
  if (list->writes.empty()) m_collections.erase(m_collections.begin() + (list - &m_collections[0]));
}

tagHeldMongoWrite** CHeldWriteQueue::Find(const tagHeldMongoWrite& write) {
  Collection* list = Of(write);
  if (list == nullptr) return nullptr;
  auto place = std::lower_bound(
      list->writes.begin(), list->writes.end(), write.sequence,
      [](const tagHeldMongoWrite* held, uint32_t sequence) { return held->sequence < sequence; });
  // For held sequences 3, 5, 8, a write of sequence 5 lands at index 1, and it counts only if it
  // is the same object.
  if (place == list->writes.end() || *place != &write) return nullptr;
  return &*place;
}

std::vector<tagHeldMongoWrite*> CHeldWriteQueue::All() const {
  std::vector<tagHeldMongoWrite*> all;
  all.reserve(m_nSize);
  for (const Collection& list : m_collections)
    all.insert(all.end(), list.writes.begin(), list.writes.end());
  return all;
}

uint32_t CHeldWriteQueue::Renumber() {
  std::vector<tagHeldMongoWrite*> all = All();
  // All gives lists one after another. For lists {2, 7} and {4}, sorting yields 2, 4, 7,
  // renumbered 1, 2, 3, and 3 is returned.
  std::sort(all.begin(), all.end(), [](const tagHeldMongoWrite* a, const tagHeldMongoWrite* b) {
    return a->sequence < b->sequence;
  });
  uint32_t sequence = 0;
  for (tagHeldMongoWrite* write : all) write->sequence = ++sequence;
  return sequence;
}

std::vector<tagHeldMongoWrite*> CHeldWriteQueue::TakeAll() {
  std::vector<tagHeldMongoWrite*> all = All();
  m_collections.clear();
  m_nSize = 0;
  return all;
}
