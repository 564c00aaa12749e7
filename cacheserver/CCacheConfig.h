// The cache server's settings: the Redis connection from "..\database.ini"
// [Redis], the relational database keys of [DATABASE] (read and not used),
// and the CacheData directory derived from "..\Hobrant.ini" [Settings]
// GPSStore, where the gps cache files go. The constructor sets the
// construction values only; the main thread's constructor runs the two
// loaders before the entry point.
// Written only before worker threads exist; afterwards only read, by any
// thread, without a lock.
#pragma once

#include <cstdint>
#include <string>

class CCacheConfig {
 public:
  // Construction values, and registers as the instance that GetCacheConfig
  // returns.
  CCacheConfig();
  ~CCacheConfig();

  CCacheConfig(const CCacheConfig&) = delete;
  CCacheConfig& operator=(const CCacheConfig&) = delete;

  // [Redis] IP, Port, DB and Pwd, and [DATABASE] of "..\database.ini".
  void LoadRedisConfig();
  // The CacheData directory from [Settings] GPSStore: its drive followed by
  // ":\gZORVStore\CacheData\", created with its parents; when that fails,
  // "C:\gZORVStore\CacheData\" (and GPSStore is set to "C:\gZORVStore\"),
  // or, when that fails too, GetCacheDataFallbackDir (the platform root), as
  // in the data server.
  void LoadStoreConfig();

  std::wstring GetCacheDataDir() const { return m_strCacheDataDir; }
  std::string GetRedisIP() const { return m_strRedisIP; }
  uint16_t GetRedisPort() const { return m_nRedisPort; }
  std::string GetRedisPwd() const { return m_strRedisPwd; }
  int32_t GetRedisDB() const { return m_nRedisDB; }
  // The gateway channel name "GW_NOTIFY_", in a process-wide buffer of 32
  // characters filled on the first call.
  const char* GetNotifyChannel() const;

 private:
  std::string m_strDBIP;
  int32_t m_nDBPort = 0;
  std::string m_strDBUser;
  std::string m_strDBPwd;
  std::string m_strDBName;
  std::string m_strRedisIP = "127.0.0.1";
  uint16_t m_nRedisPort = 6619;
  int32_t m_nRedisDB = 4;
  std::string m_strRedisPwd;
  std::wstring m_strCacheDataDir;
};

// The settings object that the program (or a test) constructed; null while
// none exists.
CCacheConfig* GetCacheConfig();
