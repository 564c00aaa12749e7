#include "dataserver/core/xDataServerThread.h"

#include <algorithm>
#include <memory>

#include "dataserver/core/CDevPlateInfo.h"
#include "dataserver/core/CProcGpsFileThread.h"
#include "dataserver/core/CRedisSubscribeChannel.h"
#include "dataserver/core/CRedisWriter.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/CTaxiStatistic.h"
#include "dataserver/storage/SqliteManager.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/httpcmds/CHttpTransport.h"
#include "framework/CStringSTL.h"
#include "framework/FileHelpers.h"
#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xDateTime.h"
#include "framework/xFileLog.h"
#include "framework/xIniFile.h"
#include "libs/hestrel/hestrel.h"
#include "libs/pelmo/CDBRecdset.h"
#include "libs/pelmo/pelmo.h"
#include "platform/WinProcess.h"
#include "platform/WinProfile.h"
#include "platform/WinTime.h"

namespace {

const char kWatchdogName[] = "Kelvane_AAF149BE-5DCA-4E0D-AE19-BD8177534DEF";

// Thread-dog step codes: where the main loop stands.
constexpr int kStepRegistered = 10000001;
constexpr int kStepPassStart = 10000003;
constexpr int kStepAfterSleep = 10000004;
constexpr int kStepPassEnd = 10000007;

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

}  // namespace

xDataServerThread::xDataServerThread() {
  Log()->Init(L"", L"kelvane.txt");
  PELMO_Initialize(1);
}

xDataServerThread::~xDataServerThread() { PELMO_UnInitialize(); }

void xDataServerThread::Execute() {
  Log()->WriteW(L"xDataServerThread::Execute enters");
  EnableDebugPrivilege();
  // Winsock start-up has no counterpart here.
  LoadSettings();

  CServerConfig* config = GetServerConfig();
  const bool startPelmo = config != nullptr && config->GetStartPelmo() != 0;
  if (startPelmo) {
    OpenPelmo();
    xSingleInstance<CDevPlateInfo>::GetInstance()->Start();
  }
  CSQLiteDBs* dayFiles = xSingleInstance<CSQLiteDBs>::GetInstance();
  dayFiles->Init();
  dayFiles->Start();
  CProcGpsFileThread* cacheFiles = xSingleInstance<CProcGpsFileThread>::GetInstance();
  cacheFiles->Start();
  if (CRedisWriter* writer = GetRedisWriter()) writer->Start();
  SqliteManager* trackWriter = xSingleInstance<SqliteManager>::GetInstance();
  trackWriter->Start();
  // Writes position batches that their threads leave waiting.
  CVehiclePathData* paths = GetVehiclePathData();
  paths->Start();
  GetTaxiStatistic()->LoadOnce();
  xSingleInstance<CRedisSubscribeChannel>::GetInstance()->Start();
  // The HTTP request transport listens only when [HTTP] Port is set.
  std::unique_ptr<CHttpTransport> http;
  const int32_t httpPort = config != nullptr ? config->GetHttpPort() : 0;
  if (httpPort < 0 || httpPort > 65535) {
    Log()->Write("xDataServerThread::Execute, [HTTP] Port %d is no port; nothing listens", httpPort);
  } else if (httpPort != 0) {
    http = std::make_unique<CHttpTransport>(xSingleInstance<CHttpClientSessionManager>::GetInstance());
    if (!http->Start(config->GetHttpIP(), static_cast<uint16_t>(httpPort))) http.reset();
  }
  Sleep(20);

  // The 24-byte registration record, every field 0.
  unsigned char record[HESTREL_INFO_RECORD_SIZE] = {};
  WATCHDOG_Initialize();
  WATCHDOG_OpenFeedDog(kWatchdogName, record);
  WATCHDOG_SetRunInfo(2);
  int dogId = 0;
  WATCHDOG_AddThrdDogEx(&dogId, "xDataServerThread", 692);
  WATCHDOG_SetThrdDogStep(dogId, kStepRegistered);

  while (!IsStopping()) {
    WATCHDOG_SetThrdDogStep(dogId, kStepPassStart);
    WATCHDOG_FeedThrdDog(dogId);
    SleepSeconds(10);
    WATCHDOG_SetThrdDogStep(dogId, kStepAfterSleep);
    WATCHDOG_FeedThrdDog(dogId);
    WATCHDOG_SetThrdDogStep(dogId, kStepPassEnd);
  }

  Log()->Write("xDataServerThread::Execute stop 1");
  WATCHDOG_FeedThrdDog(dogId);
  // From here on a MongoDB server that does not answer is given up within
  // seconds: the writes that the workers, the flusher and the sender are
  // waiting for are cut short soon, and what they leave is written once
  // more below.
  if (CMongoDBManager* mongo = GetMongoDBManager()) mongo->BeginStop();
  // No request is served while the storage paths stop.
  if (http != nullptr) http->Stop();
  // First, so that no new message enters the storage paths while they stop.
  CRedisSubscribeChannel* channel = xSingleInstance<CRedisSubscribeChannel>::GetInstance();
  channel->Stop();
  channel->Wait(INFINITE);
  cacheFiles->Stop();
  cacheFiles->Wait(INFINITE);
  // The position documents still waiting go out now.
  paths->Stop();
  // The last positions, alarms and other writes that MongoDB did not take.
  if (CMongoDocWriter* writer = GetMongoDocWriter()) writer->Stop();
  // After the producers, so that its final pass writes all they pushed.
  trackWriter->Stop();
  trackWriter->Wait(INFINITE);
  // The records of the file replayed last are stored now, unless no pass ran.
  cacheFiles->DeleteWrittenCacheFile();
  if (startPelmo) {
    CDevPlateInfo* plates = xSingleInstance<CDevPlateInfo>::GetInstance();
    plates->Stop();
    plates->Wait(INFINITE);
    ClosePelmo();
  }
  if (CRedisWriter* writer = GetRedisWriter()) writer->Stop();
  dayFiles->Stop();
  dayFiles->Wait(INFINITE);
  Sleep(100);
  // Winsock clean-up has no counterpart here.
  Log()->Write("xDataServerThread::Execute leave");
}

bool xDataServerThread::EnableDebugPrivilege() { return platform::EnableDebugPrivilege(); }

bool xDataServerThread::IsValidDisks(const std::string& text, char separator) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != separator) return false;
  }
  return true;
}

bool xDataServerThread::IsValidPorts(const std::string& text, char separator) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != separator) return false;
  }
  return true;
}

void xDataServerThread::SplitList(const std::string& text, char separator,
                                  std::vector<std::string>& list, bool& emptyItem) {
  emptyItem = false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    const std::string piece =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.empty()) emptyItem = true;
    list.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void xDataServerThread::WriteVariableRow(const std::string& name, const std::string& description,
                                         const std::string& value, const std::string& time) {
  CStringSTL statement;
  statement.Format(
      "INSERT INTO %s(%s, %s, %s, %s, %s, %s) VALUES('%s', '%s', '%s', %d, '%s', '%s') "
      "ON DUPLICATE KEY UPDATE %s='%s', %s='%s', %s=%d, %s='%s', %s='%s';",
      "variable", "NAME", "DESCRIPTION", "VALUE", "TYPE", "CREATE_TIME", "CREATE_BY",
      name.c_str(), description.c_str(), value.c_str(), 3, time.c_str(), "Kelvane",
      "DESCRIPTION", description.c_str(), "VALUE", value.c_str(), "TYPE", 3, "CREATE_TIME",
      time.c_str(), "CREATE_BY", "Kelvane");
  CDBRecdset recordset(0);
  if (recordset.Open(statement.GetBuffer(), true)) recordset.Close();
}

void xDataServerThread::LoadSettings() {
  const std::wstring directory = xApplication().GetModuleDirectory();

  xIniFile hobrant(directory + L"..\\Hobrant.ini");
  m_strIP = hobrant.ReadStringA("Settings", "IP", "");
  m_nPort = hobrant.ReadInt(L"Settings", L"Port", 6635);
  NginxPort = hobrant.ReadInt(L"Settings", L"NginxPort", 6633);
  m_strGpsStore = hobrant.ReadStringA("Settings", "GPSStore", "D:\\gZORVStore\\");
  m_nSuBiaoADASPort = hobrant.ReadInt(L"SuBiaoADAS", L"Port", 6634);
  m_strSuBiaoADASStore = hobrant.ReadStringA("SuBiaoADAS", "Store", "D:\\dEdezudo\\");

  // The storage server's disks and the port that serves each of them.
  xIniFile quendal(directory + L"..\\Quendal.ini");
  std::string disks = ToUpperA(quendal.ReadStringA("DEDEZUDO", "DEdezudoDisks", ""));
  std::string ports = quendal.ReadStringA("DEDEZUDO", "DEdezudoPorts", "");
  m_strDEdezudoDisks = StringToWString(disks);
  m_strDEdezudoPorts = StringToWString(ports);
  m_mapDiskPort.clear();

  if (IsValidDisks(disks, ';') && IsValidPorts(ports, ';')) {
    std::vector<std::string> diskList;
    std::vector<std::string> portList;
    bool diskEmpty = false;
    bool portEmpty = false;
    SplitList(disks, ';', diskList, diskEmpty);
    SplitList(ports, ';', portList, portEmpty);
    const size_t count = std::min(diskList.size(), portList.size());
    if (diskList.size() != portList.size() || diskEmpty || portEmpty) {
      Log()->Write("xDataServerThread::LoadSettings Quendal.ini -- DEDEZUDO is Err.01 [%s][%s]",
                   disks.c_str(), ports.c_str());
      // Keep only the complete pairs.
      disks.clear();
      ports.clear();
      for (size_t i = 0; i < count; ++i) {
        if (diskList[i].empty() || portList[i].empty()) continue;
        if (!disks.empty()) disks += ';';
        if (!ports.empty()) ports += ';';
        disks += diskList[i];
        ports += portList[i];
      }
    }
    try {
      const std::string time = xDateTime::FormatA(xDateTime::Now(), "yyyy-mm-dd hh:mi:ss");
      WriteVariableRow("DEdezudoDisks_Quendal", "The disks of mapping(Quendal)", disks, time);
      WriteVariableRow("DEdezudoPorts_Quendal", "The ports of mapping(Quendal)", ports, time);
      for (size_t i = 0; i < count; ++i) {
        if (diskList[i].empty() || portList[i].empty()) continue;
        m_mapDiskPort[diskList[i][0]] = portList[i];
      }
    } catch (...) {
      // A failed record stays unrecorded; the load goes on.
    }
  }

  // The main thread's GPSData directory, under the whole GPSStore value.
  if (m_strGpsStore.find("\\GPSData") == std::string::npos) m_strGpsStore += "GPSData\\";
  AppendBackslashA(m_strGpsStore);
  if (!CreateDirectoryTree(StringToWString(m_strGpsStore))) {
    m_strGpsStore = "C:\\gZORVStore\\GPSData\\";
    if (!CreateDirectoryTree(StringToWString(m_strGpsStore))) m_strGpsStore.clear();
    hobrant.WriteString(L"Settings", L"GPSStore",
                        m_strGpsStore.empty() ? std::wstring() : StringToWString(m_strGpsStore));
  }
}

void xDataServerThread::OpenPelmo() {
  while (!IsStopping()) {
    // "database.ini" in the parent of the program's directory.
    std::string path = xApplication().GetModuleDirectoryA();
    if (!path.empty()) path.pop_back();
    path = path.substr(0, path.rfind('\\') + 1) + "database.ini";

    char address[MAX_PATH] = {};
    char database[MAX_PATH] = {};
    char user[MAX_PATH] = {};
    char password[MAX_PATH] = {};
    GetPrivateProfileStringA("DATABASE", "DBIP", "127.0.0.1", address, MAX_PATH, path.c_str());
    GetPrivateProfileStringA("DATABASE", "DBName", "5858TRK", database, MAX_PATH, path.c_str());
    GetPrivateProfileStringA("DATABASE", "DBUSR", "root", user, MAX_PATH, path.c_str());
    GetPrivateProfileStringA("DATABASE", "DBPWD", "", password, MAX_PATH, path.c_str());
    const int port = static_cast<int>(GetPrivateProfileIntW(
        L"DATABASE", L"DBPORT", 3306, StringToWString(path).c_str()));

    m_nPelmoHandle = PELMO_OpenPelmo(address, database, user, password, port, 0);
    if (PELMO_StartWork(m_nPelmoHandle, 4, 128, 4) == 0) {
      PELMO_SetDefaultPelmo(m_nPelmoHandle);
      return;
    }
    PELMO_ClosePelmo(m_nPelmoHandle);
    m_nPelmoHandle = 0;
    // Every 2 seconds, but a stop request ends the wait at once.
    SleepMs(2000);
  }
}

void xDataServerThread::ClosePelmo() {
  if (m_nPelmoHandle == 0) return;
  PELMO_StopWork(m_nPelmoHandle);
  PELMO_ClosePelmo(m_nPelmoHandle);
  m_nPelmoHandle = 0;
}
