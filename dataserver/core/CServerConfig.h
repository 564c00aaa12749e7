// The data server's settings, filled while the program's global objects are
// constructed: the store root, its four directories (created, with a C:
// fall-back) and flags from "..\Hobrant.ini", the Redis connection from
// "..\database.ini" [Redis], and, when the MongoDB client manager asks for
// them, the [MongoDB] connection and the [Trace] storage path selector; and
// the [HTTP] listening address of "..\database.ini".
// Several values are written back with the value in force.
// All writes happen before worker threads exist; afterwards the object is only
// read, by any thread, without a lock.
#pragma once

#include <cstdint>
#include <string>

// Password of [Redis] when the key is missing.
constexpr char kDefaultRedisPassword[] = "4747KPDX_STORE_#%=+~?)Ww";

class CServerConfig {
 public:
  // Loads the store and Redis settings and registers as the instance that
  // GetServerConfig returns.
  CServerConfig();
  ~CServerConfig();

  CServerConfig(const CServerConfig&) = delete;
  CServerConfig& operator=(const CServerConfig&) = delete;

  // [MongoDB] connection keys and [Trace] MongoDB (written back).
  void LoadMongoDBConfig();

  std::wstring GetGpsDataDir() const { return m_strGpsDataDir; }
  std::wstring GetCacheDataDir() const { return m_strCacheDataDir; }
  std::wstring GetTraceDataDir() const { return m_strTraceDataDir; }
  int32_t GetMongoTrace() const { return m_nTrace; }
  int32_t GetStartPelmo() const { return m_nStartPelmo; }
  int32_t GetMaxBulkInsertCount() const { return m_nMaxBulkInsertCount; }
  std::string GetRedisIP() const { return m_strRedisIP; }
  int32_t GetRedisPort() const { return m_nRedisPort; }
  std::string GetRedisPwd() const { return m_strRedisPwd; }
  int32_t GetRedisDB() const { return m_nRedisDB; }
  std::string GetMongoIP() const { return m_strMongoIP; }
  uint16_t GetMongoPort() const { return m_nMongoPort; }
  std::string GetMongoUser() const { return m_strMongoUser; }
  std::string GetMongoPassword() const { return m_strMongoPassword; }
  // [HTTP] Port (0: no HTTP listener) and IP.
  int32_t GetHttpPort() const { return m_nHttpPort; }
  std::string GetHttpIP() const { return m_strHttpIP; }
  // The gateway channel name "GW_NOTIFY_", in a process-wide buffer of 32
  // characters filled on the first call.
  const char* GetNotifyChannel() const;

 private:
  void LoadStoreConfig();
  void LoadRedisConfig();
  void LoadHttpConfig();

  std::wstring m_strGpsDataDir;
  std::wstring m_strTaxiDataDir;
  int32_t m_nRedisPort = 6619;
  std::string m_strRedisIP = "127.0.0.1";
  std::string m_strRedisPwd;
  int32_t m_nRedisDB = 0;
  int32_t m_nMaxBulkInsertCount = 1500;
  uint16_t m_nMongoPort = 6614;
  std::string m_strMongoIP;
  std::string m_strMongoUser;
  std::string m_strMongoPassword;
  uint16_t m_nNginxPort = 6633;
  int32_t m_nNetWorkEnabled = 0;
  uint16_t m_nSuBiaoADASPort = 0;
  std::string m_strSuBiaoADASStore;
  std::wstring m_strWebPropertiesDir;
  int32_t m_nStartPelmo = 1;
  int32_t m_nTrace = 0;
  std::wstring m_strTraceDataDir;
  std::wstring m_strCacheDataDir;
  int32_t m_nHttpPort = 0;
  std::string m_strHttpIP = "127.0.0.1";
};

// The settings object that the program (or a test) constructed; null while
// none exists.
CServerConfig* GetServerConfig();

// Where the gps cache files go when neither D: nor C: can hold the CacheData
// directory: the platform root, the parent of the program's directory
// ("Z:\opt\zorv\" for Z:\opt\zorv\Kelvane\Kelvane), so that both programs
// meet in one directory whatever their working directories; the empty text
// (the working directory) when the program's path is not known. Both
// programs' settings objects take it from here. Any thread.
std::wstring GetCacheDataFallbackDir();

// The gateway channel name "GW_NOTIFY_" ("GW_NOTIFY_%s" formatted once with an
// empty text) in a process-wide buffer of 32 characters, filled on the first
// call; both programs' settings objects give it. Thread-safe.
const char* GetGatewayNotifyChannel();
