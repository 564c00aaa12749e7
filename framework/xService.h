// The service host: installs and removes the service, runs the service
// control dispatcher and, in the service main function, starts the worker
// thread, reports the service running, watches the worker's stop flag once a
// second and reports the service stopped. The control handler accepts STOP
// only: it stops the worker and waits for it. Service-level failures go to
// the event log.
//
// The names, the status and the worker are class-wide, because the service
// main function and the control handler are plain callbacks of the service
// manager; one service per process. The main function and the handler run on
// different threads; status reports are serialised.
#pragma once

#include <string>

#include "platform/WinService.h"
#include "xObject.h"

class xThread;

class xService : public xObject {
 public:
  xService();
  ~xService() override;

  xService(const xService&) = delete;
  xService& operator=(const xService&) = delete;

  void SetServiceName(const std::wstring& name);
  void SetDisplayName(const std::wstring& name);
  void SetDescription(const std::wstring& description);
  // The thread that the service main function starts; set before Run. Not owned.
  void SetWorkerThread(xThread* worker);

  // Registers this program as the service with the given start type.
  bool Install(DWORD startType);
  // Stops the service when it runs and deletes it; false when it did not stop.
  bool Remove();
  // Runs the dispatcher until the service has stopped; false when the process
  // was not started by the service manager.
  bool Run();

  static void ServiceMain(DWORD argc, wchar_t** argv);
  static void Handler(DWORD control);
  static bool SetStatus(DWORD state, DWORD win32ExitCode, DWORD waitHint);

  // One event-log entry each: "\n<display name>   提示信息:   <last error>"
  // and the text, as a notice or as an error.
  static void ReportNoticeEvent(const std::wstring& text);
  static void ReportFailureEvent(const std::wstring& text);

 private:
  static void ReportEvent(WORD type, const std::wstring& text);

  std::wstring m_description;
};
