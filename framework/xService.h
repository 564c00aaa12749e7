// The service host: installs and removes the service's systemd unit, runs
// the service (the dispatcher) and, in the service main function, starts the
// worker thread, reports the service running, watches the worker's stop flag
// once a second and reports the service stopped. The control handler accepts
// STOP only (SIGTERM from systemd): it stops the worker and waits for it,
// reporting STOP_PENDING with the next checkpoint every second meanwhile.
// Service-level failures go to the event log (syslog); failures of Install
// and Remove are also printed on the console.
//
// The names, the status and the worker are class-wide, because the service
// main function and the control handler are plain callbacks of the
// dispatcher; one service per process. The main function and the handler run
// on different threads; status reports are serialised.
#pragma once

#include <string>

#include "platform/WinTypes.h"
#include "xObject.h"

class xThread;

// Service types, start types, states, controls and the status record, with
// their Windows values.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
// Run outside the service manager: the process was not started by systemd.
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

class xService : public xObject {
 public:
  // The wait hint of STOP_PENDING, and how often it is repeated while the
  // worker stops.
  static constexpr DWORD STOP_WAIT_HINT_MS = 3000;
  static constexpr DWORD STOP_REPORT_MS = 1000;

  xService();
  ~xService() override;

  xService(const xService&) = delete;
  xService& operator=(const xService&) = delete;

  void SetServiceName(const std::wstring& name);
  void SetDisplayName(const std::wstring& name);
  void SetDescription(const std::wstring& description);
  // The thread that the service main function starts; set before Run. Not owned.
  void SetWorkerThread(xThread* worker);

  // Writes the unit of this program (automatic start enables it); false when
  // that failed, which is also reported.
  bool Install(DWORD startType);
  // Stops the service when it runs and deletes its unit; false when it did
  // not stop or could not be deleted, which is also reported.
  bool Remove();
  // Runs the dispatcher until the service has stopped; false (last error
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the process was not started
  // by the service manager. Call it before other threads start.
  bool Run();

  static void ServiceMain(DWORD argc, wchar_t** argv);
  static void Handler(DWORD control);
  static bool SetStatus(DWORD state, DWORD win32ExitCode, DWORD waitHint);

  // One event-log entry each: "\n<display name>   提示信息:   <last error>"
  // and the text, as a notice or as an error.
  static void ReportNoticeEvent(const std::wstring& text);
  static void ReportFailureEvent(const std::wstring& text);

 private:
  static void ReportEvent(bool failure, const std::wstring& text);
  // Reports a failed install or remove in the event log and on the console.
  static bool ReportSetupFailure(const std::wstring& what, const std::string& reason);

  std::wstring m_description;
};
