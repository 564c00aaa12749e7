// The data server's main thread and service body: loads the settings, starts
// the long-running objects in a fixed order, registers with the watchdog
// library and feeds it every 10 seconds until told to stop, then stops the
// objects in a fixed order. Construction opens the process log and
// initialises the relational pool library; one global instance lives for the
// whole process. Its fields are written and read on the main thread only;
// Stop may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/xThread.h"

class xDataServerThread : public xThread {
 public:
  xDataServerThread();
  ~xDataServerThread() override;

  void Execute() override;

  // True when the process holds the debug privilege (CAP_SYS_PTRACE).
  bool EnableDebugPrivilege();
  // "..\Hobrant.ini" [Settings] and [SuBiaoADAS], the storage server's
  // "..\Quendal.ini" [DEDEZUDO] disk and port lists (recorded in table
  // "variable" and mapped), and the GPSData directory.
  void LoadSettings();
  // Opens the relational pool from "..\database.ini" [DATABASE], retrying
  // every 2 seconds until it works or this thread is told to stop.
  void OpenPelmo();
  // Stops and closes the pool when one is open.
  void ClosePelmo();

  // False for an empty text; true when every character is a letter or the
  // separator.
  static bool IsValidDisks(const std::string& text, char separator);
  // False for an empty text; true when every character is a digit or the
  // separator.
  static bool IsValidPorts(const std::string& text, char separator);
  // Appends every piece between separators to `list`; `emptyItem` tells
  // whether any piece was empty.
  static void SplitList(const std::string& text, char separator, std::vector<std::string>& list,
                        bool& emptyItem);

  // What LoadSettings and OpenPelmo left, for inspection.
  const std::map<char, std::string>& GetDiskPortMap() const { return m_mapDiskPort; }
  const std::string& GetGpsStorePath() const { return m_strGpsStore; }
  int32_t GetPelmoHandle() const { return m_nPelmoHandle; }

 private:
  // Writes one row of table "variable" through the default pool.
  static void WriteVariableRow(const std::string& name, const std::string& description,
                               const std::string& value, const std::string& time);

  std::string m_strIP;
  int32_t m_nPort = 0;
  int32_t NginxPort = 6633;
  std::string m_strGpsStore;
  int32_t m_nSuBiaoADASPort = 6634;
  std::string m_strSuBiaoADASStore = "D:/dEdezudo/";
  std::wstring m_strDEdezudoDisks;
  std::wstring m_strDEdezudoPorts;
  std::map<char, std::string> m_mapDiskPort;
  int32_t m_nPelmoHandle = 0;
};
