// Trossel, the cache server: its global objects, in their designed order of
// construction (destroyed in reverse), and the entry point, which installs,
// removes or debugs the service or hands the main thread to the service host.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cacheserver/CCacheConfig.h"
#include "cacheserver/CCacheDataThread.h"
#include "cacheserver/CMainThread.h"
#include "cacheserver/CacheCmdTables.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/CRedisWriter.h"
#include "dataserver/core/ConsoleOutput.h"
#include "framework/DebugConsole.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xFileLog.h"
#include "framework/xMiniDumper.h"
#include "framework/xRedisDll.h"
#include "framework/xService.h"

// Every other object asks the application object for the program's directory.
xApplication g_Application;
// Opened by the main thread's body.
xFileLog g_FileLog;
// Construction values only; the main thread's constructor loads them.
CCacheConfig g_CacheConfig;
xMiniDumper g_MiniDumper(L"Trossel");
// Loads the settings.
CMainThread g_MainThread;
// Copies the CacheData directory of the loaded settings.
CCacheDataThread g_CacheDataThread;
CRedisSubscribeChannel g_RedisSubscribeChannel;
CRedisWriter g_RedisWriter;
// The intake's dispatcher walks the cache server's tables and hands the items
// of batch uploads to the cache writer.
CRedisDevStatusCmd g_DevStatusCmd(CacheCmdTable, CACHE_CMD_TABLE_COUNT, CacheTaxiCmdTable,
                                  CACHE_TAXI_CMD_TABLE_COUNT, CacheJT808BatchGpsData);
CJT808SubPackageAssembler g_SubPackageAssembler;
// Loads the Redis client library and calls its initialisation; unloads last.
xRedisDll g_RedisDll;

int wmain(int argc, wchar_t* argv[]) {
  xService service;
  service.SetServiceName(L"Trossel");
  service.SetDisplayName(L"Trossel");

  if (argc > 1 && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
    const std::wstring word = ToLowerW(argv[1] + 1);
    if (word == L"install") {
      service.SetDescription(L"Process cache data.");
      // A failure has been printed; the exit status tells scripts about it.
      return service.Install(SERVICE_AUTO_START) ? 0 : 1;
    }
    if (word == L"remove") return service.Remove() ? 0 : 1;
    if (word == L"debug" || word == L"invoke") {
      if (g_MainThread.IsAnotherInstanceRunning() == 1) {
        ConsolePrintf("An instance is running, exit now.\n");
        return 0;
      }
      RunDebugConsole(&g_MainThread);
      return 0;
    }
    std::printf("You need a parameter to run this service app.\n");
    std::fflush(stdout);
    std::getchar();
    return 0;
  }

  service.SetWorkerThread(&g_MainThread);
  if (!service.Run()) {
    service.ReportFailureEvent(L"Failed to start servcie！");
    return 0;
  }
  return 1;
}

// The arguments arrive as UTF-8 bytes; wmain takes them as wide texts.
int main(int argc, char* argv[]) {
  // For tests of the whole program only: a flush interval in milliseconds
  // instead of the minute (the writer then looks ten times per interval).
  if (const char* interval = std::getenv("ZORV_TEST_CACHE_FLUSH_MS")) {
    const long milliseconds = std::strtol(interval, nullptr, 10);
    if (milliseconds > 0) {
      g_CacheDataThread.SetFlushTiming(static_cast<uint64_t>(milliseconds),
                                       static_cast<DWORD>(milliseconds / 10 + 1));
    }
  }
  return CallWideMain(argc, argv, wmain);
}
