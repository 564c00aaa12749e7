// Kelvane, the data server: its global objects, in their designed order of
// construction (destroyed in reverse), and the entry point, which installs,
// removes or debugs the service or hands the main thread to the service host.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CJT808SubPackageAssembler.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/CRedisWriter.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/xDataServerThread.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xFileLog.h"
#include "framework/xMiniDumper.h"
#include "framework/xRedisDll.h"
#include "framework/xService.h"
#include "platform/TextConvert.h"
#include "platform/WinConsole.h"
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
CMongoDocWriter g_MongoDocWriter;
CVehiclePathData g_VehiclePathData;
CBatchBacklog g_BatchBacklog;
CRedisSubscribeChannel g_RedisSubscribeChannel;
CRedisDevStatusCmd g_DevStatusCmd;
CJT808SubPackageAssembler g_SubPackageAssembler;
xDataServerThread g_DataServerThread;
// Loads the Redis client library and calls its initialisation; unloads last.
xRedisDll g_RedisDll;

namespace {

// A console control event (SIGINT, SIGTERM) in debug mode stops the main
// thread like "quit" does.
BOOL OnConsoleControl(DWORD) {
  g_DataServerThread.Stop();
  return TRUE;
}

// Runs the main thread in the console until "quit" or "exit" is typed or a
// control event stops it. At the end of input nothing more can be typed, so
// it waits for the stop without prompting.
void RunDebugConsole() {
  // Unbuffered, so that waiting on the descriptor sees every unread byte.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  g_DataServerThread.Start();
  while (!g_DataServerThread.IsStopping()) {
    char word[100] = {};
    std::printf("type 'quit' or 'exit' to exit debugging.\n");
    std::fflush(stdout);
    while (platform::WaitForConsoleInput(100) == WAIT_TIMEOUT &&
           !g_DataServerThread.IsStopping()) {
    }
    if (g_DataServerThread.IsStopping()) break;
    if (std::scanf("%99s", word) != 1) {
      g_DataServerThread.Wait(INFINITE);
      break;
    }
    const std::string typed = ToLowerA(word);
    if (typed == "quit" || typed == "exit") break;
  }
  g_DataServerThread.StopAndWait();
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  xService service;
  service.SetServiceName(L"Kelvane");
  service.SetDisplayName(L"Kelvane");

  if (argc > 1 && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
    const std::wstring word = ToLowerW(argv[1] + 1);
    if (word == L"install") {
      service.SetDescription(L"Process request to database.");
      service.Install(SERVICE_DEMAND_START);
      return 0;
    }
    if (word == L"remove") {
      service.Remove();
      return 0;
    }
    if (word == L"debug") {
      RunDebugConsole();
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
int main(int argc, char* argv[]) {
  std::vector<std::wstring> texts;
  texts.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) texts.push_back(platform::WideFromUtf8(argv[i]));
  std::vector<wchar_t*> arguments;
  for (std::wstring& text : texts) arguments.push_back(&text[0]);
  arguments.push_back(nullptr);
  return wmain(argc, arguments.data());
}
