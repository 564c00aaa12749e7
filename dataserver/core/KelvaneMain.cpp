// Kelvane, the data server: its global objects, in their designed order of
// construction (destroyed in reverse), and the entry point, which installs,
// removes or debugs the service or hands the main thread to the service host.
#include <cstdio>
#include <string>

#include "dataserver/core/CDevPlateInfo.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CProcGpsFileThread.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/CRedisWriter.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/xDataServerThread.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/SqliteManager.h"
#include "framework/DebugConsole.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xFileLog.h"
#include "framework/xMiniDumper.h"
#include "framework/xRedisDll.h"
#include "framework/xService.h"
#include "platform/WinTime.h"

// Every other object asks the application object for the program's directory.
xApplication g_Application;
// Read by the constructors below (and by the MongoDB client manager's).
CServerConfig g_ServerConfig;
// Reads [MongoDB] and [Trace] into the settings, starts the driver and
// creates the indexes.
CMongoDBManager g_MongoDBManager;
// Opened by the main thread's constructor.
xFileLog g_FileLog;
CRedisWriter g_RedisWriter;
CJT808DevRegisterCache g_JT808DevRegisterCache;
CFenceAlarmCache g_FenceAlarmCache;
CDrivingAreaCache g_DrivingAreaCache;
xMiniDumper g_MiniDumper(L"Kelvane");
// Closes idle HTTP connections while the HTTP transport runs.
CHttpClientSessionManager g_HttpClientSessionManager;
CMongoDocWriter g_MongoDocWriter;
CVehiclePathData g_VehiclePathData;
CBatchBacklog g_BatchBacklog;
CRedisSubscribeChannel g_RedisSubscribeChannel;
CRedisDevStatusCmd g_DevStatusCmd;
CJT808SubPackageAssembler g_SubPackageAssembler;
CSqlDataPool g_SqlDataPool;
// Takes its first track store from its own pool and opens the handshake events.
SqliteManager g_SqliteManager;
CDevPlateInfo g_DevPlateInfo;
CTaxiStatistic g_TaxiStatistic;
CSQLiteDBs g_SQLiteDBs;
xDataServerThread g_DataServerThread;
// Takes the CacheData directory from the settings and opens the handshake events.
CProcGpsFileThread g_ProcGpsFileThread;
// Loads the Redis client library and calls its initialisation; unloads last.
xRedisDll g_RedisDll;

int wmain(int argc, wchar_t* argv[]) {
  xService service;
  service.SetServiceName(L"Kelvane");
  service.SetDisplayName(L"Kelvane");

  if (argc > 1 && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
    const std::wstring word = ToLowerW(argv[1] + 1);
    if (word == L"install") {
      service.SetDescription(L"Process request to database.");
      // A failure has been printed; the exit status tells scripts about it.
      return service.Install(SERVICE_DEMAND_START) ? 0 : 1;
    }
    if (word == L"remove") return service.Remove() ? 0 : 1;
    if (word == L"debug") {
      RunDebugConsole(&g_DataServerThread);
      return 0;
    }
    std::printf("You need a parameter to run this service app.\n");
    std::fflush(stdout);
    std::getchar();
    return 0;
  }

  service.SetWorkerThread(&g_DataServerThread);
  if (!service.Run()) {
    service.ReportFailureEvent(L"Failed to start servcie！");
    return 0;
  }
  return 1;
}

// The arguments arrive as UTF-8 bytes; wmain takes them as wide texts.
int main(int argc, char* argv[]) { return CallWideMain(argc, argv, wmain); }
