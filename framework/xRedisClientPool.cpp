/*
 * Owns one xRedisDll for its whole life; m_hHandle, filled by StartEx and cleared by Stop, is what
 * HSetBin passes to the library, and a null handle means no connection.
 */
#include "framework/xRedisClientPool.h"

#include "framework/xRedisDll.h"

xRedisClientPool::xRedisClientPool() : m_pDll(new xRedisDll()) {}

xRedisClientPool::~xRedisClientPool() {
  // The connection is stopped before the binding is deleted, because the binding's destructor
  // unloads the module that holds the Stop entry.
  if (m_hHandle != nullptr) Stop();
  delete m_pDll;
}

void xRedisClientPool::Start(const char* host, int32_t port, const char* password, int32_t db) {
  // A library that was missing at construction may have been put in place since.
  if (m_pDll->StartEx == nullptr) m_pDll->Load();
  if (m_hHandle == nullptr && m_pDll->StartEx != nullptr) {
    m_pDll->StartEx(host, port, password, db, &m_hHandle);
  }
}

int32_t xRedisClientPool::HSetBin(const char* key, const char* field, const char* data,
                                  int32_t length) {
  if (m_hHandle == nullptr || m_pDll->HSetBin == nullptr) return 1;
  return m_pDll->HSetBin(m_hHandle, key, field, data, length);
}

void xRedisClientPool::Stop() {
  if (m_hHandle == nullptr || m_pDll->Stop == nullptr) return;
  m_pDll->Stop(m_hHandle);
  // Clearing the handle lets a later Start connect again.
  m_hHandle = nullptr;
}
