/*
 * Writes binary hash fields to Redis through a client pool that the object owns from construction
 * until Stop. The first instance built registers itself as the process-wide writer that
 * GetRedisWriter returns, and unregisters on destruction. Start connects the pool, either from
 * database.ini's Redis section or from given settings. Once Stop has deleted the pool, Start and
 * Stop do nothing and HSetBin returns 1 without writing.
 */
#include "dataserver/core/CRedisWriter.h"

#include <string>

#include "dataserver/core/CServerConfig.h"
#include "framework/xApplication.h"
#include "framework/xIniFile.h"
#include "framework/xRedisClientPool.h"
#include "platform/WinTime.h"

namespace {
CRedisWriter* g_pRedisWriter = nullptr;
}

CRedisWriter* GetRedisWriter() { return g_pRedisWriter; }

CRedisWriter::CRedisWriter() : m_pPool(new xRedisClientPool()) {
  // A second instance is not registered, so GetRedisWriter keeps returning the first one.
  if (g_pRedisWriter == nullptr) g_pRedisWriter = this;
}

CRedisWriter::~CRedisWriter() {
  Stop();
  if (g_pRedisWriter == this) g_pRedisWriter = nullptr;
}

void CRedisWriter::Start() {
  if (m_pPool == nullptr) return;
  // The settings file is looked up one directory above the module's directory.
  xIniFile ini(xApplication().GetModuleDirectory() + L"..\\database.ini");
  const std::string ip = ini.ReadStringA("Redis", "IP", "127.0.0.1");
  const int32_t port = ini.ReadInt(L"Redis", L"Port", 6619);
  const std::string password = ini.ReadStringA("Redis", "Pwd", kDefaultRedisPassword);
  const int32_t db = ini.ReadInt(L"Redis", L"DB", 0);
  Start(ip, port, password, db);
}

void CRedisWriter::Start(const std::string& ip, int32_t port, const std::string& password,
                         int32_t db) {
  if (m_pPool == nullptr) return;
  m_pPool->Start(ip.c_str(), port, password.c_str(), db);
}

void CRedisWriter::Stop() {
  if (m_pPool == nullptr) return;
  m_pPool->Stop();
  Sleep(10);
  delete m_pPool;
  m_pPool = nullptr;
}

int32_t CRedisWriter::HSetBin(const char* key, const char* field, const char* data,
                              int32_t length) {
  if (m_pPool == nullptr) return 1;
  return m_pPool->HSetBin(key, field, data, length);
}
