#include "xService.h"

#include <mutex>
#include <vector>

#include "platform/WinEventLog.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"
#include "xThread.h"

namespace {

std::wstring g_serviceName;
std::wstring g_displayName;
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
xThread* g_worker = nullptr;
// Counts every pending-state report of the process, from 1; never reset.
DWORD g_checkPoint = 1;
// The main function and the handler report from different threads.
std::mutex g_statusLock;

}  // namespace

xService::xService() {
  g_serviceName.clear();
  g_displayName.clear();
  std::lock_guard<std::mutex> lock(g_statusLock);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwServiceSpecificExitCode = 0;
}

xService::~xService() { g_worker = nullptr; }

void xService::SetServiceName(const std::wstring& name) { g_serviceName = name; }

void xService::SetDisplayName(const std::wstring& name) { g_displayName = name; }

void xService::SetDescription(const std::wstring& description) { m_description = description; }

void xService::SetWorkerThread(xThread* worker) { g_worker = worker; }

bool xService::Install(DWORD startType) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  wchar_t path[512] = {};
  GetModuleFileNameW(nullptr, path, 512);
  if (manager == nullptr) return false;
  SC_HANDLE service = CreateServiceW(manager, g_serviceName.c_str(), g_displayName.c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType,
                                     SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return false;
  }
  std::vector<wchar_t> description(m_description.begin(), m_description.end());
  description.push_back(L'\0');
  SERVICE_DESCRIPTIONW info = {description.data()};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return true;
}

bool xService::Remove() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, g_serviceName.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return false;
  }
  bool removed = false;
  SERVICE_STATUS status = {};
  bool stopped = true;
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    Sleep(3000);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
      Sleep(1000);
    }
    stopped = status.dwCurrentState == SERVICE_STOPPED;
  }
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status = status;
  }
  if (stopped) removed = DeleteService(service) != FALSE;
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return removed;
}

bool xService::Run() {
  const SERVICE_TABLE_ENTRYW table[] = {{g_serviceName.c_str(), &xService::ServiceMain},
                                        {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) != FALSE;
}

void xService::ServiceMain(DWORD, wchar_t**) {
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  }
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerW(g_serviceName.c_str(), &xService::Handler);
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_statusHandle = handle;
  }
  if (handle == nullptr) {
    ReportNoticeEvent(L"RegisterServiceCtrlHandler Error!");
    return;
  }
  // Without a worker there is nothing to run: the service stops at once.
  if (SetStatus(SERVICE_START_PENDING, 0, 3000) && g_worker != nullptr) {
    g_worker->Start();
    SetStatus(SERVICE_RUNNING, 0, 3000);
    while (!g_worker->IsStopping()) Sleep(1000);
    // The stop flag is set before the worker's thread has run its last
    // steps: report stopped only once it has, so the owner may destroy it.
    g_worker->Wait(INFINITE);
  }
  SetStatus(SERVICE_STOPPED, 0, 0);
}

void xService::Handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  SetStatus(SERVICE_STOP_PENDING, 0, 3000);
  if (g_worker != nullptr) {
    g_worker->Stop();
    g_worker->Wait(INFINITE);
  }
  Sleep(1000);
}

bool xService::SetStatus(DWORD state, DWORD win32ExitCode, DWORD waitHint) {
  std::lock_guard<std::mutex> lock(g_statusLock);
  g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = win32ExitCode;
  g_status.dwWaitHint = waitHint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    g_status.dwCheckPoint = 0;
  } else {
    g_status.dwCheckPoint = g_checkPoint++;
  }
  const bool reported = SetServiceStatus(g_statusHandle, &g_status) != FALSE;
  if (!reported) ReportNoticeEvent(L"SetServiceStatus");
  return reported;
}

void xService::ReportNoticeEvent(const std::wstring& text) { ReportEvent(EVENTLOG_SUCCESS, text); }

void xService::ReportFailureEvent(const std::wstring& text) {
  ReportEvent(EVENTLOG_ERROR_TYPE, text);
}

void xService::ReportEvent(WORD type, const std::wstring& text) {
  HANDLE source = RegisterEventSourceW(nullptr, g_serviceName.c_str());
  const DWORD lastError = GetLastError();
  // The designed 256-character buffer: longer display names are cut.
  std::wstring first = L"\n" + g_displayName + L"   提示信息:   " +
                       std::to_wstring(static_cast<int>(lastError));
  if (first.size() > 255) first.resize(255);
  if (source == nullptr) return;
  const wchar_t* strings[2] = {first.c_str(), text.c_str()};
  ReportEventW(source, type, 0, 0, nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}
