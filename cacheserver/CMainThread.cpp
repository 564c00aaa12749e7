// The cache server's main thread.
#include "cacheserver/CMainThread.h"

#include "cacheserver/CCacheConfig.h"
#include "cacheserver/CCacheDataThread.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/CRedisWriter.h"
#include "framework/xFileLog.h"
#include "libs/hestrel/hestrel.h"

namespace {

const char kWatchdogName[] = "Trossel_BBDC23E8-39A3-4B9F-AC9A-0BA5D62BF829";

}  // namespace

CMainThread::CMainThread() {
  // Winsock start-up has no counterpart here.
  if (CCacheConfig* config = GetCacheConfig()) {
    // Both loads run during global construction, before g_CacheDataThread is constructed and
    // copies its directory from the loaded settings.
    config->LoadRedisConfig();
    config->LoadStoreConfig();
  }
}

CMainThread::~CMainThread() {
  m_instanceMutex.Close();
  // Winsock clean-up has no counterpart here.
}

int CMainThread::IsAnotherInstanceRunning() {
  // Any other result, a failed create included, reports 0; only an existing mutex is closed again,
  // which leaves this object holding nothing.
  if (m_instanceMutex.Create(INSTANCE_MUTEX_NAME) != platform::NamedMutex::Result::kAlreadyExists)
    return 0;
  m_instanceMutex.Close();
  return 1;
}

void CMainThread::Execute() {
  xSingleInstance<xFileLog>::GetInstance()->Init(L"", L"Brindox.txt");
  CCacheConfig* config = GetCacheConfig();
  CRedisWriter* writer = GetRedisWriter();
  // Without settings or a writer object the Redis writer stays unstarted, while the cache writer
  // and the channel still start.
  if (writer != nullptr && config != nullptr) {
    writer->Start(config->GetRedisIP(), config->GetRedisPort(), config->GetRedisPwd(),
                  config->GetRedisDB());
  }
  CCacheDataThread* cache = xSingleInstance<CCacheDataThread>::GetInstance();
  cache->Start();
  CRedisSubscribeChannel* channel = xSingleInstance<CRedisSubscribeChannel>::GetInstance();
  if (config != nullptr) channel->SetNotifyChannel(config->GetNotifyChannel());
  channel->Start();

  // The 24-byte registration record, every field 0.
  unsigned char record[HESTREL_INFO_RECORD_SIZE] = {};
  WATCHDOG_Initialize();
  WATCHDOG_OpenFeedDog(kWatchdogName, record);
  WATCHDOG_SetRunInfo(2);
  int dogId = 0;
  WATCHDOG_AddThrdDogEx(&dogId, "MainThread", 71);

  // The watchdog is fed once a second, so a stop request is noticed within about a second.
  while (!IsStopping()) {
    WATCHDOG_FeedThrdDog(dogId);
    SleepSeconds(1);
  }

  WATCHDOG_DelThrdDog(dogId);
  WATCHDOG_SetRunInfo(8);
  WATCHDOG_CloseFeedDog();
  WATCHDOG_UnInitialize();

  channel->Stop();
  // Each Wait(INFINITE) blocks until that thread has ended, so the next Stop only begins after it.
  channel->Wait(INFINITE);
  cache->Stop();
  cache->Wait(INFINITE);
  if (writer != nullptr) writer->Stop();
}
