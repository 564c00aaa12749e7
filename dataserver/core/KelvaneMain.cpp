// Kelvane, the data server: its global objects, in their designed order of
// construction (destroyed in reverse), and the entry point, which installs,
// removes or debugs the service or hands the main thread to the service host.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dataserver/core/CDevPlateInfo.h"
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
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/SqliteManager.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xFileLog.h"
#include "framework/xMiniDumper.h"
#include "framework/xRedisDll.h"
#include "framework/xService.h"
#include "platform/Console.h"
#include "platform/TextConvert.h"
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
CSqlDataPool g_SqlDataPool;
// Takes its first track store from its own pool and opens the handshake events.
SqliteManager g_SqliteManager;
CDevPlateInfo g_DevPlateInfo;
CTaxiStatistic g_TaxiStatistic;
CSQLiteDBs g_SQLiteDBs;
xDataServerThread g_DataServerThread;
// Loads the Redis client library and calls its initialisation; unloads last.
xRedisDll g_RedisDll;

namespace {

// What reading a typed word came to.
enum class TypedWord { kWord, kEndOfInput, kStopped };

// The next typed character, EOF at the end of input, or kStoppedChar once
// the main thread stops while nothing can be read.
constexpr int kStoppedChar = -2;
int NextTypedChar() {
  while (!platform::WaitForConsoleInput(100)) {
    if (g_DataServerThread.IsStopping()) return kStoppedChar;
  }
  if (g_DataServerThread.IsStopping()) return kStoppedChar;
  return std::getchar();
}

// Reads one whitespace-delimited word of at most size - 1 characters, as
// scanf("%99s") would, but waits for every character stop-aware: a stop that
// comes while a line is empty or half typed still ends the debug session.
TypedWord ReadTypedWord(char* word, size_t size) {
  size_t length = 0;
  int c;
  do {
    c = NextTypedChar();
  } while (c >= 0 && std::isspace(c));
  while (c >= 0 && !std::isspace(c)) {
    word[length++] = static_cast<char>(c);
    if (length + 1 >= size) break;  // the rest is the next word
    c = NextTypedChar();
  }
  word[length] = '\0';
  if (length > 0) return TypedWord::kWord;
  return c == kStoppedChar ? TypedWord::kStopped : TypedWord::kEndOfInput;
}

// Runs the main thread in the console until "quit" or "exit" is typed or a
// control event stops it. At the end of input nothing more can be typed, so
// it waits for the stop without prompting.
void RunDebugConsole() {
  // Unbuffered, so that waiting on the descriptor sees every unread byte.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // SIGINT and SIGTERM stop the main thread like "quit" does.
  platform::StopSignalHandler stopSignals([] { g_DataServerThread.Stop(); });
  g_DataServerThread.Start();
  while (!g_DataServerThread.IsStopping()) {
    char word[100] = {};
    std::printf("type 'quit' or 'exit' to exit debugging.\n");
    std::fflush(stdout);
    const TypedWord typed = ReadTypedWord(word, sizeof(word));
    if (typed == TypedWord::kStopped) break;
    if (typed == TypedWord::kEndOfInput) {
      g_DataServerThread.Wait(INFINITE);
      break;
    }
    const std::string lower = ToLowerA(word);
    if (lower == "quit" || lower == "exit") break;
  }
  g_DataServerThread.StopAndWait();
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
      // A failure has been printed; the exit status tells scripts about it.
      return service.Install(SERVICE_DEMAND_START) ? 0 : 1;
    }
    if (word == L"remove") return service.Remove() ? 0 : 1;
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
