/*
 * Owns its own xRedisDll and one handle: SubscribeBeginEx writes the handle in Begin, Subscribe
 * passes it on, and End hands it to SubscribeEnd and clears it, so the destructor ends only an
 * open connection.
 */
#include "framework/xRedisSubscriber.h"

#include "framework/xRedisDll.h"

xRedisSubscriber::xRedisSubscriber() : m_pDll(new xRedisDll()) {}

xRedisSubscriber::~xRedisSubscriber() {
  if (m_hHandle != nullptr) End();
  delete m_pDll;
}

int32_t xRedisSubscriber::Begin(const char* host, int32_t port, const char* password, int32_t db) {
  if (m_pDll->SubscribeBeginEx == nullptr) return 1;
  return m_pDll->SubscribeBeginEx(&m_hHandle, host, port, password, db);
}

int32_t xRedisSubscriber::Subscribe(const char* channel, int32_t flag, int32_t maxLength,
                                    void* context, RedisSubscribeCallback callback) {
  if (m_pDll->SubscribeEx == nullptr) return 1;
  return m_pDll->SubscribeEx(m_hHandle, channel, flag, maxLength, context, callback);
}

int32_t xRedisSubscriber::End() {
  if (m_hHandle == nullptr || m_pDll->SubscribeEnd == nullptr) return 1;
  m_pDll->SubscribeEnd(m_hHandle);
  // Cleared so that a second End returns 1.
  m_hHandle = nullptr;
  return 0;
}
