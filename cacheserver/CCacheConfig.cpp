// The cache server's settings and their loaders.
#include "cacheserver/CCacheConfig.h"

#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "framework/FileHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xIniFile.h"

namespace {

CCacheConfig* g_pCacheConfig = nullptr;

}  // namespace

CCacheConfig* GetCacheConfig() { return g_pCacheConfig; }

CCacheConfig::CCacheConfig() : m_strRedisPwd(kDefaultRedisPassword) {
  if (g_pCacheConfig == nullptr) g_pCacheConfig = this;
}

CCacheConfig::~CCacheConfig() {
  if (g_pCacheConfig == this) g_pCacheConfig = nullptr;
}

void CCacheConfig::LoadRedisConfig() {
  xIniFile ini(xApplication().GetModuleDirectory() + L"..\\database.ini");
  m_strDBIP = WStringToString(ini.ReadString(L"DATABASE", L"DBIP", L"127.0.0.1"));
  m_nDBPort = ini.ReadInt(L"DATABASE", L"DBPORT", 3321);
  m_strDBUser = WStringToString(ini.ReadString(L"DATABASE", L"DBUSR", L"root"));
  m_strDBPwd = WStringToString(ini.ReadString(L"DATABASE", L"DBPWD", L"wfnparcel7z"));
  m_strDBName = WStringToString(ini.ReadString(L"DATABASE", L"DBNAME", L"5858trk"));
  m_strRedisIP = ini.ReadStringA("Redis", "IP", "127.0.0.1");
  m_nRedisPort = static_cast<uint16_t>(ini.ReadInt(L"Redis", L"Port", 6619));
  // The loaded value replaces the construction value 4.
  m_nRedisDB = ini.ReadInt(L"Redis", L"DB", 0);
  m_strRedisPwd = ini.ReadStringA("Redis", "Pwd", kDefaultRedisPassword);
}

void CCacheConfig::LoadStoreConfig() {
  xIniFile ini(xApplication().GetModuleDirectory() + L"..\\Hobrant.ini");
  const std::wstring store = ini.ReadString(L"Settings", L"GPSStore", L"D:\\gZORVStore\\");
  // Only the drive of GPSStore counts, as in the data server, so that both
  // programs meet in the same directory.
  std::vector<std::wstring> pieces;
  SplitString(store, L":", pieces);
  m_strCacheDataDir = (pieces.empty() ? std::wstring(L"D") : pieces[0]) + L":\\gZORVStore\\CacheData\\";
  if (CreateDirectoryTree(m_strCacheDataDir)) return;
  m_strCacheDataDir = L"C:\\gZORVStore\\CacheData\\";
  // Without either drive, the directory in which the data server looks too.
  if (!CreateDirectoryTree(m_strCacheDataDir)) m_strCacheDataDir = GetCacheDataFallbackDir();
  ini.WriteString(L"Settings", L"GPSStore", L"C:\\gZORVStore\\");
}

const char* CCacheConfig::GetNotifyChannel() const { return GetGatewayNotifyChannel(); }
