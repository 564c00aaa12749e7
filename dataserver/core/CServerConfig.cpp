/*
 * Fills the settings object from ini files in the parent of the program's directory. The
 * constructor runs the store, Redis and HTTP loaders in that order and then registers the object;
 * the MongoDB loader runs only when its caller asks. The store loader creates four data
 * directories on the configured drive and falls back to C: one directory at a time. The registered
 * pointer and the once-formatted channel buffer are the only state shared across objects.
 */
#include "dataserver/core/CServerConfig.h"

#include <cstdio>
#include <vector>

#include "framework/FileHelpers.h"
#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xIniFile.h"

namespace {

// Only the first settings object constructed sets this pointer, and only that object's destructor
// clears it, so a second object never replaces it.
CServerConfig* g_pServerConfig = nullptr;

// Program directory + relative name, e.g. "..\Hobrant.ini".
std::wstring BesideProgram(const wchar_t* relative) {
  return xApplication().GetModuleDirectory() + relative;
}

}  // namespace

CServerConfig* GetServerConfig() { return g_pServerConfig; }

std::wstring GetCacheDataFallbackDir() {
  const std::wstring program = xApplication().GetModuleDirectory();
  // Up to the backslash before the program directory's own name.
  const size_t parentEnd =
      program.size() < 2 ? std::wstring::npos : program.rfind(L'\\', program.size() - 2);
  return parentEnd == std::wstring::npos ? program : program.substr(0, parentEnd + 1);
}

CServerConfig::CServerConfig() {
  LoadStoreConfig();
  LoadRedisConfig();
  LoadHttpConfig();
  if (g_pServerConfig == nullptr) g_pServerConfig = this;
}

CServerConfig::~CServerConfig() {
  if (g_pServerConfig == this) g_pServerConfig = nullptr;
}

void CServerConfig::LoadStoreConfig() {
  xIniFile ini(BesideProgram(L"..\\Hobrant.ini"));
  const std::wstring store = ini.ReadString(L"Settings", L"GPSStore", L"D:\\gZORVStore\\");
  m_strWebPropertiesDir = ini.ReadString(L"Settings", L"WEBPropertie",
                                         L"tomcat\\webapps\\web\\WEB-INF\\classes\\resource\\");
  // The ini keeps the StartPelmo value that was read (member default 1), while GetStartPelmo
  // reports 0.
  const int32_t startPelmo = ini.ReadInt(L"Settings", L"StartPelmo", m_nStartPelmo);
  ini.WriteInt(L"Settings", L"StartPelmo", startPelmo);
  // The relational pool and the device-plate cache are never started.
  m_nStartPelmo = 0;

  // Only the drive of GPSStore counts; the store's own root is fixed.
  std::vector<std::wstring> pieces;
  SplitString(store, L":", pieces);
  const std::wstring drive = pieces.empty() ? std::wstring(L"D") : pieces[0];
  struct Directory {
    std::wstring* path;
    const wchar_t* name;
  };
  const Directory directories[] = {{&m_strGpsDataDir, L"GPSData"},
                                   {&m_strTaxiDataDir, L"TaxiData"},
                                   {&m_strTraceDataDir, L"TraceData"},
                                   {&m_strCacheDataDir, L"CacheData"}};
  bool fellBack = false;
  for (const Directory& dir : directories) {
    *dir.path = drive + L":\\gZORVStore\\" + dir.name + L"\\";
    AppendBackslashW(*dir.path);
    // On failure a directory moves to C:\gZORVStore\<name>\; if that cannot be created either, its
    // path is left empty.
    if (CreateDirectoryTree(*dir.path)) continue;
    fellBack = true;
    *dir.path = std::wstring(L"C:\\gZORVStore\\") + dir.name + L"\\";
    if (!CreateDirectoryTree(*dir.path)) dir.path->clear();
  }
  // A single directory on C: is enough to rewrite GPSStore to C:, even if the others stayed on the
  // configured drive.
  if (fellBack) ini.WriteString(L"Settings", L"GPSStore", L"C:\\gZORVStore\\");
  // The gps cache files must be found where the cache server writes them.
  if (m_strCacheDataDir.empty()) m_strCacheDataDir = GetCacheDataFallbackDir();

  // The cast keeps the low 16 bits, so a configured 70000 becomes 4464.
  m_nSuBiaoADASPort = static_cast<uint16_t>(ini.ReadInt(L"SuBiaoADAS", L"Port", 6634));
  m_strSuBiaoADASStore = ini.ReadStringA("SuBiaoADAS", "Store", "D:\\dEdezudo\\");
  m_nMaxBulkInsertCount =
      ini.ReadInt(L"Settings", L"MaxBulkInsertCount", m_nMaxBulkInsertCount);
  m_nNginxPort = static_cast<uint16_t>(ini.ReadInt(L"NetWork", L"NginxPort", 6633));
  m_nNetWorkEnabled = ini.ReadBool(L"NetWork", L"Enabled", false) ? 1 : 0;
  ini.WriteBool(L"NetWork", L"Enabled", m_nNetWorkEnabled != 0);
  ini.WriteInt(L"NetWork", L"NginxPort", m_nNginxPort);
}

void CServerConfig::LoadRedisConfig() {
  xIniFile ini(BesideProgram(L"..\\database.ini"));
  m_strRedisIP = ini.ReadStringA("Redis", "IP", "127.0.0.1");
  m_nRedisPort = ini.ReadInt(L"Redis", L"Port", 6619);
  m_strRedisPwd = ini.ReadStringA("Redis", "Pwd", kDefaultRedisPassword);
  m_nRedisDB = ini.ReadInt(L"Redis", L"DB", 0);
}

// Nothing is written back: without a Port nothing listens.
void CServerConfig::LoadHttpConfig() {
  xIniFile ini(BesideProgram(L"..\\database.ini"));
  m_nHttpPort = ini.ReadInt(L"HTTP", L"Port", 0);
  m_strHttpIP = ini.ReadStringA("HTTP", "IP", "127.0.0.1");
}

void CServerConfig::LoadMongoDBConfig() {
  xIniFile ini(BesideProgram(L"..\\database.ini"));
  // Until this runs, the Mongo fields keep their member defaults: port 6614 and empty texts.
  m_nMongoPort = static_cast<uint16_t>(ini.ReadInt(L"MongoDB", L"Port", 6614));
  m_strMongoIP = ini.ReadStringA("MongoDB", "IP", "127.0.0.1");
  m_strMongoUser = ini.ReadStringA("MongoDB", "User", "qgarQwjaa");
  m_strMongoPassword = ini.ReadStringA("MongoDB", "Password", "wfnparcel7z");
  m_nTrace = ini.ReadInt(L"Trace", L"MongoDB", 0);
  ini.WriteInt(L"Trace", L"MongoDB", m_nTrace);
}

const char* CServerConfig::GetNotifyChannel() const { return GetGatewayNotifyChannel(); }

const char* GetGatewayNotifyChannel() {
  static char s_szChannel[32] = {};
  // Filled once, also when several threads ask at the same time.
  static const bool s_bFormatted = [] {
    std::snprintf(s_szChannel, sizeof(s_szChannel), "GW_NOTIFY_%s", "");
    return true;
  }();
  (void)s_bFormatted;
  return s_szChannel;
}
