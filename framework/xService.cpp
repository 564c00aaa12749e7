#include "xService.h"

#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/SystemLog.h"
#include "platform/Systemd.h"
#include "platform/TextConvert.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"
#include "xThread.h"

namespace {

// Last errors of the dispatcher besides ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
constexpr DWORD ERROR_INVALID_HANDLE = 6;              // a report before the handler is registered
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;  // a second Run

std::wstring g_serviceName;
std::wstring g_displayName;
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
xThread* g_worker = nullptr;
// Counts every pending-state report of the process, from 1; never reset.
DWORD g_checkPoint = 1;
// The main function and the handler report from different threads.
std::mutex g_statusLock;

// What Run's thread, the service main function and the reports share.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  bool handlerRegistered = false;
  bool acceptsStop = false;    // the last report accepted STOP
  bool stopRequested = false;  // a SIGTERM not yet handed to the handler
  bool stopped = false;        // SERVICE_STOPPED was reported
  bool mainReturned = false;
  platform::TerminationSignal* signal = nullptr;
};
Dispatcher g_dispatcher;

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "SERVICE_STOPPED";
    case SERVICE_START_PENDING:
      return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING:
      return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING:
      return "SERVICE_RUNNING";
    default:
      return "SERVICE_UNKNOWN";
  }
}

// One sd_notify message per report: READY=1 for RUNNING, STOPPING=1 for
// STOP_PENDING, always "STATUS=<state> checkpoint=<n> waithint=<ms>
// exitcode=<code>", and for a pending state the wait hint as the time systemd
// is to wait on.
std::string NotifyMessage(const SERVICE_STATUS& status) {
  const DWORD state = status.dwCurrentState;
  std::ostringstream message;
  if (state == SERVICE_RUNNING) message << "READY=1\n";
  if (state == SERVICE_STOP_PENDING) message << "STOPPING=1\n";
  message << "STATUS=" << StateName(state) << " checkpoint=" << status.dwCheckPoint
          << " waithint=" << status.dwWaitHint << " exitcode=" << status.dwWin32ExitCode;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  if (pending && status.dwWaitHint > 0) {
    message << "\nEXTEND_TIMEOUT_USEC=" << static_cast<uint64_t>(status.dwWaitHint) * 1000;
  }
  return message.str();
}

// Registers the control handler with the running dispatcher; false outside Run.
bool RegisterHandler() {
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  if (!g_dispatcher.running) return false;
  g_dispatcher.handlerRegistered = true;
  return true;
}

// Sends the report; false when no handler is registered or it could not be sent.
bool ReportStatus(const SERVICE_STATUS& status) {
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  if (!g_dispatcher.running || !g_dispatcher.handlerRegistered) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const bool sent = platform::NotifyServiceManager(NotifyMessage(status));
  g_dispatcher.acceptsStop = (status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 &&
                             status.dwCurrentState != SERVICE_STOPPED;
  if (status.dwCurrentState == SERVICE_STOPPED) g_dispatcher.stopped = true;
  g_dispatcher.signal->Wake();
  if (!sent) SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return sent;
}

DWORD ServiceStateOf(platform::UnitState state) {
  switch (state) {
    case platform::UnitState::kStarting:
      return SERVICE_START_PENDING;
    case platform::UnitState::kRunning:
      return SERVICE_RUNNING;
    case platform::UnitState::kStopping:
      return SERVICE_STOP_PENDING;
    default:
      return SERVICE_STOPPED;
  }
}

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
  platform::ServiceUnit unit;
  unit.name = platform::Utf8FromWide(g_serviceName);
  unit.description = m_description.empty() ? g_displayName : m_description;
  unit.program = platform::ModulePathNative();
  // Enabled only for an automatic start, as the service manager starts it.
  unit.automaticStart = startType == SERVICE_AUTO_START;
  std::string error;
  if (!platform::InstallServiceUnit(unit, &error)) return ReportSetupFailure(L"install", error);
  return true;
}

bool xService::Remove() {
  const std::string name = platform::Utf8FromWide(g_serviceName);
  std::string error;
  if (!platform::ServiceUnitExists(name, &error)) return ReportSetupFailure(L"remove", error);
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  // A service that runs is stopped first and waited for while it stops.
  if (platform::StopServiceUnit(name)) {
    Sleep(3000);
    platform::UnitState state;
    while ((state = platform::QueryServiceUnit(name)) == platform::UnitState::kStopping) Sleep(1000);
    status.dwCurrentState = ServiceStateOf(state);
  }
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status = status;
  }
  if (status.dwCurrentState != SERVICE_STOPPED)
    return ReportSetupFailure(L"remove", "the service did not stop");
  if (!platform::DeleteServiceUnit(name, &error)) return ReportSetupFailure(L"remove", error);
  return true;
}

bool xService::Run() {
  if (!platform::StartedByServiceManager()) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }
  // SIGTERM is the STOP control: blocked here, and so in every thread started
  // from now on, and waited for on this thread.
  platform::TerminationSignal terminate;
  {
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    if (g_dispatcher.running || !terminate.valid()) {
      SetLastError(g_dispatcher.running ? ERROR_SERVICE_ALREADY_RUNNING
                                        : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return false;
    }
    g_dispatcher.running = true;
    g_dispatcher.handlerRegistered = false;
    g_dispatcher.acceptsStop = false;
    g_dispatcher.stopRequested = false;
    g_dispatcher.stopped = false;
    g_dispatcher.mainReturned = false;
    g_dispatcher.signal = &terminate;
  }

  std::thread mainThread([] {
    std::wstring name = g_serviceName;
    wchar_t* argv[] = {&name[0], nullptr};
    ServiceMain(1, argv);
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    g_dispatcher.mainReturned = true;
    g_dispatcher.signal->Wake();
  });

  for (;;) {
    const bool terminated = terminate.Wait();
    bool deliverStop = false;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
      if (terminated) g_dispatcher.stopRequested = true;
      if (g_dispatcher.stopRequested && g_dispatcher.handlerRegistered &&
          g_dispatcher.acceptsStop && !g_dispatcher.stopped) {
        g_dispatcher.stopRequested = false;
        deliverStop = true;
      }
      done = g_dispatcher.stopped || g_dispatcher.mainReturned;
    }
    // The control handler runs on this thread, which stays in the dispatcher
    // until the handler has waited for the worker.
    if (deliverStop) Handler(SERVICE_CONTROL_STOP);
    if (done) break;
  }

  mainThread.join();
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  g_dispatcher.running = false;
  g_dispatcher.handlerRegistered = false;
  g_dispatcher.signal = nullptr;
  return true;
}

void xService::ServiceMain(DWORD, wchar_t**) {
  {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  }
  if (!RegisterHandler()) {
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
  SetStatus(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  if (g_worker != nullptr) {
    g_worker->Stop();
    // The worker's last write passes may take longer than one wait hint: a
    // report with the next checkpoint every second keeps the service manager
    // from taking the stop for hung and killing the service.
    while (g_worker->GetThreadId() != 0) {
      g_worker->Wait(STOP_REPORT_MS);
      if (g_worker->GetThreadId() != 0) SetStatus(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
    }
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
  const bool reported = ReportStatus(g_status);
  if (!reported) ReportNoticeEvent(L"SetServiceStatus");
  return reported;
}

void xService::ReportNoticeEvent(const std::wstring& text) { ReportEvent(false, text); }

void xService::ReportFailureEvent(const std::wstring& text) { ReportEvent(true, text); }

void xService::ReportEvent(bool failure, const std::wstring& text) {
  // The service name is the event source; without one nothing is written.
  if (g_serviceName.empty()) return;
  const DWORD lastError = GetLastError();
  // The designed 256-character buffer: longer display names are cut.
  std::wstring first = L"\n" + g_displayName + L"   提示信息:   " +
                       std::to_wstring(static_cast<int>(lastError));
  if (first.size() > 255) first.resize(255);
  platform::WriteSystemLog(g_serviceName, failure, first + L"\n" + text);
}

bool xService::ReportSetupFailure(const std::wstring& what, const std::string& reason) {
  const std::wstring text =
      L"Failed to " + what + L" the service " + g_serviceName + L": " + platform::WideFromUtf8(reason);
  ReportFailureEvent(text);
  // The event log may be nowhere to be seen on a minimal machine.
  std::fprintf(stderr, "%s\n", platform::Utf8FromWide(text).c_str());
  return false;
}
