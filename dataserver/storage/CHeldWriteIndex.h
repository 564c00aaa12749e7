// The held writes of CMongoDocWriter grouped by the device they are about,
// so that at the bound a newer update of a document may take the place of
// an older held one instead of being dropped: a dropped newest "offline" or
// last position would leave the stored document older than the newest
// message, while the older write it supersedes is lost without a trace.
//
// A write is about a device when its selector (an insert: its document)
// names "devIDNO" or "devIdno" with a string and an update does not touch
// that field; others name no device. Writes about other devices select
// other documents (device numbers are stored as plain strings). A newer
// update W takes the place of the held update U, which is then dropped, when
// - both are in one collection that holds no write naming no device and no
//   device field but W's;
// - U is the newest held write about W's device with W's selector, options
//   and update-one or update-many, and is not being sent;
// - both are exactly {"$set": {...}} with the same fields in the same order;
// - every held write about that device after U is a lone "$set" of none of
//   those fields, whose selector names none of them but those that U and W
//   set to the same value.
// W, applied in U's place, then leaves every document as U and the writes
// after it, then W, would: the writes between neither read nor set what W
// changes. So the stored document ends with the newest message's fields.
//
// Not thread-safe: CMongoDocWriter calls it under its lock. The writes
// stay the caller's; the index holds pointers to them while they are held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "dataserver/storage/tagHeldMongoWrite.h"

class CHeldWriteIndex {
 public:
  // A write appended to the held list.
  void Add(tagHeldMongoWrite* write);
  // The oldest held write of its collection, taken off the front of its
  // list.
  void RemoveOldest(const tagHeldMongoWrite* write);
  // The held update that `newer` may take the place of (see above), or
  // null; the writes of newer's collection up to sequence `sendingThrough`
  // are being sent and stay.
  tagHeldMongoWrite* FindSuperseded(const tagHeldMongoWrite& newer,
                                    uint32_t sendingThrough) const;
  // `newer` takes the place of `older`, which leaves the index.
  void Replace(const tagHeldMongoWrite* older, tagHeldMongoWrite* newer);
  void Clear();

 private:
  // The collection, device field and device of a write ("" for the last
  // two when it names no device); "" collection for an empty key.
  struct Key {
    std::string ns;
    std::string field;
    std::string device;
  };
  static Key KeyOf(const tagHeldMongoWrite& write);
  static std::string ChainKey(const Key& key);

  // Collection + field + device -> the held writes about it, oldest first.
  std::unordered_map<std::string, std::deque<tagHeldMongoWrite*>> m_chains;
  // Collection -> device field ("" none) -> held writes with it.
  std::unordered_map<std::string, std::map<std::string, size_t>> m_fields;
};
