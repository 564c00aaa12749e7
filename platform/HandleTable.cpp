/*
 * Keeps handle objects alive in one process-wide map from HANDLE (the object's address) to a
 * shared owner, all access guarded by one mutex. AddHandle inserts, FindHandle hands out a further
 * shared reference when the kind agrees, and RemoveHandle drops the table's own reference, so an
 * object lives on until its last user lets go.
 */
#include "platform/HandleTable.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed, so that handles closed during static destruction still
// find their table.
std::unordered_map<HANDLE, std::shared_ptr<HandleObject>>& Table() {
  static auto* table = new std::unordered_map<HANDLE, std::shared_ptr<HandleObject>>();
  return *table;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
  HANDLE handle = object.get();
  std::lock_guard<std::mutex> lock(TableMutex());
  // A live object's address can never already be a key here, since the table's own reference keeps
  // that object alive.
  Table()[handle] = std::move(object);
  return handle;
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle, HandleObject::Kind kind) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Table().find(handle);
  if (it == Table().end() || it->second->kind() != kind) return nullptr;
  return it->second;
}

bool RemoveHandle(HANDLE handle, const HandleObject::Kind* kind) {
  // A destructor that called back into this table would otherwise block on the mutex this thread
  // already holds.
  std::shared_ptr<HandleObject> removed;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Table().find(handle);
  if (it == Table().end()) return false;
  // A handle of another kind stays open, and the caller gets false as for an unknown handle.
  if (kind && it->second->kind() != *kind) return false;
  removed = std::move(it->second);
  Table().erase(it);
  return true;
}

}  // namespace platform
