/*
 * Keeps one pooled registration record per device number: Set stores or overwrites it and Get
 * hands out the stored pointer. That pointer stays valid because a repeat registration is copied
 * into the existing record instead of replacing it. Every record, including one rejected for a
 * long device number or merged into an existing one, goes back to the pool.
 */
#include "dataserver/core/CJT808DevRegisterCache.h"

#include <cstring>

#include "framework/xAutoLock.h"

CJT808DevRegisterCache* GetJT808DevRegisterCache() { return CJT808DevRegisterCache::GetInstance(); }

CJT808DevRegisterCache::CJT808DevRegisterCache() { CreateJT808DevRegisterPool(POOL_SIZE); }

CJT808DevRegisterCache::~CJT808DevRegisterCache() {
  Clear();
  DestroyJT808DevRegisterPool();
}

tagJT808DevRegister* CJT808DevRegisterCache::Set(const char* device,
                                                 tagJT808DevRegister* record) {
  if (record == nullptr) return nullptr;
  tagDevKey key;
  if (!CopyDevKey(&key, device)) {
    FreeJT808DevRegister(record);
    return nullptr;
  }
  xAutoLock guard(&m_lock);
  // A new key comes in as null, so the given record is stored as it is.
  tagJT808DevRegister*& stored = m_records[key];
  if (stored == nullptr) {
    stored = record;
    return stored;
  }
  std::memcpy(stored->bytes, record->bytes, tagJT808DevRegister::SIZE);
  FreeJT808DevRegister(record);
  return stored;
}

tagJT808DevRegister* CJT808DevRegisterCache::Get(const char* device) {
  tagDevKey key;
  if (!CopyDevKey(&key, device)) return nullptr;
  xAutoLock guard(&m_lock);
  auto found = m_records.find(key);
  return found != m_records.end() ? found->second : nullptr;
}

void CJT808DevRegisterCache::Clear() {
  xAutoLock guard(&m_lock);
  for (auto& entry : m_records) FreeJT808DevRegister(entry.second);
  m_records.clear();
}
