// Service control manager over systemd unit files, systemctl and sd_notify;
// the dispatcher waits for SIGTERM with a signalfd. See WinService.h.
#include "platform/WinService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TextConvert.h"
#include "platform/WinPath.h"

// The process's environment, which posix_spawnp hands on to systemctl unchanged.
extern char** environ;

namespace {

const char kRealUnitDirectory[] = "/etc/systemd/system";
const char kWantsDirectory[] = "multi-user.target.wants";

// What an SC_HANDLE points to, made with new and freed by CloseServiceHandle. A manager handle has
// manager set and an empty unitName. A service handle copies its manager's directory, so it does
// not depend on the manager handle staying open.
struct ServiceHandle {
  bool manager = false;
  std::string unitDirectory;
  std::string unitName;  // "<service>.service"; empty for the manager
};

ServiceHandle* AsHandle(SC_HANDLE handle) { return static_cast<ServiceHandle*>(handle); }

// An empty ZORV_UNIT_DIR counts as unset. OpenSCManagerW reads it once, and its handles keep that
// directory even if the variable changes later.
std::string UnitDirectory() {
  const char* redirected = std::getenv("ZORV_UNIT_DIR");
  if (redirected != nullptr && redirected[0] != '\0') return redirected;
  return kRealUnitDirectory;
}

// systemctl is only asked about the machine's own units under a running systemd.
bool UseSystemctl(const std::string& unitDirectory) {
  // /run/systemd/system exists only while systemd is the running init, so a redirected directory
  // or a host without systemd never runs systemctl.
  return unitDirectory == kRealUnitDirectory && access("/run/systemd/system", F_OK) == 0;
}

// Unit names take letters, digits and ":_.@-".
bool UnitNameOf(const wchar_t* serviceName, std::string* unitName) {
  if (serviceName == nullptr || serviceName[0] == L'\0') return false;
  std::string name;
  for (const wchar_t* c = serviceName; *c != L'\0'; ++c) {
    const bool allowed = (*c >= L'a' && *c <= L'z') || (*c >= L'A' && *c <= L'Z') ||
                         (*c >= L'0' && *c <= L'9') || *c == L':' || *c == L'_' || *c == L'.' ||
                         *c == L'@' || *c == L'-';
    if (!allowed) return false;
    name += static_cast<char>(*c);
  }
  if (name.size() > 240) return false;
  *unitName = name + ".service";
  return true;
}

std::string UnitPath(const ServiceHandle& handle) {
  return handle.unitDirectory + "/" + handle.unitName;
}

std::string WantsLinkPath(const ServiceHandle& handle) {
  return handle.unitDirectory + "/" + kWantsDirectory + "/" + handle.unitName;
}

// EEXIST comes from the exclusive create of an existing unit or link. Any errno not listed becomes
// ERROR_ACCESS_DENIED.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case EEXIST:
      return ERROR_SERVICE_EXISTS;
    case ENOENT:
      return ERROR_SERVICE_DOES_NOT_EXIST;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// A text for one line of a unit file: control characters become blanks,
// "%" is doubled (systemd expands specifiers) and a trailing backslash, which
// would join the next line, is dropped.
std::string UnitLineText(const std::wstring& text) {
  std::string line;
  for (char c : platform::Utf8FromWide(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    line += c;
    if (c == '%') line += '%';
  }
  while (!line.empty() && line.back() == '\\') line.pop_back();
  return line;
}

// ExecStart's program path: "%" and "$" escaped (systemd expands them), and
// quoted when it holds blanks, quotes, backslashes or ";".
std::string ExecPath(const std::string& nativePath) {
  std::string escaped;
  bool quote = false;
  for (char c : nativePath) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == ';') quote = true;
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '%' || c == '$') escaped += c;
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// Runs systemctl with the arguments; its standard output goes to `output`
// when given. The exit status, or -1 when it did not run.
int RunSystemctl(const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> words = {"systemctl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // Both pipe ends are close-on-exec, and dup2 in the child clears that flag only on the copy at
    // standard output. So systemctl keeps just its stdout, and no other spawned program inherits
    // the pipe.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end must be closed before reading; otherwise read would never see end of
    // file after systemctl exits.
    close(pipeFds[1]);
    if (spawned == 0) {
      char buffer[256];
      ssize_t n;
      // The loop reads to end of file and retries on EINTR. Any other read error ends it, keeping
      // the output gathered so far.
      while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<size_t>(n));
      }
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  // The child is always reaped, retrying on EINTR. A child killed by a signal gives -1, the same
  // as one that did not run.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// systemd rereads unit files only on daemon-reload. The reload's exit status is ignored, so a
// failed reload does not fail the change that was already written.
void ReloadSystemd(const std::string& unitDirectory) {
  if (UseSystemctl(unitDirectory)) RunSystemctl({"daemon-reload"}, nullptr);
}

// The unit's state as a service state; SERVICE_STOPPED when systemd does not
// manage the unit directory.
DWORD UnitState(const ServiceHandle& handle) {
  if (!UseSystemctl(handle.unitDirectory)) return SERVICE_STOPPED;
  std::string state;
  RunSystemctl({"show", "--property=ActiveState", "--value", handle.unitName}, &state);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  if (state == "active" || state == "reloading") return SERVICE_RUNNING;
  if (state == "activating") return SERVICE_START_PENDING;
  if (state == "deactivating") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// A null status is allowed and ignored. All fields are zeroed, and only SERVICE_RUNNING reports
// that STOP is accepted.
void FillStatus(DWORD state, SERVICE_STATUS* status) {
  if (status == nullptr) return;
  *status = SERVICE_STATUS{};
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = state;
  status->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// O_EXCL makes an existing path fail with EEXIST, which callers turn into ERROR_SERVICE_EXISTS. A
// failed write removes the partial file and restores errno after close and unlink, so the caller
// maps the write's own error. A failing close also gives false.
bool WriteNewFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      errno = error;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// --- dispatcher state -------------------------------------------------------

struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  std::wstring serviceName;
  // Null until RegisterServiceCtrlHandlerW. SetServiceStatus refuses reports while it is null.
  LPHANDLER_FUNCTION handler = nullptr;
  bool acceptsStop = false;    // the last report accepted STOP
  bool stopRequested = false;  // SIGTERM not yet handed to the handler
  bool stopped = false;        // SERVICE_STOPPED was reported
  bool mainReturned = false;
  // The eventfd the dispatcher loop polls. It is -1 outside a running dispatcher, so
  // WakeDispatcher then does nothing.
  int wakeFd = -1;
};

Dispatcher g_dispatcher;
// Its address is the only status handle ever handed out, and SetServiceStatus compares against it.
// Its value is never used.
char g_statusHandleMarker;

// Wakes the dispatcher loop; the caller holds the dispatcher's mutex.
void WakeDispatcher() {
  if (g_dispatcher.wakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t written = write(g_dispatcher.wakeFd, &one, sizeof(one));
  (void)written;  // a full counter already wakes the loop
}

// Any state outside 1 to 7 is named SERVICE_UNKNOWN.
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
    case 5:
      return "SERVICE_CONTINUE_PENDING";
    case 6:
      return "SERVICE_PAUSE_PENDING";
    case 7:
      return "SERVICE_PAUSED";
    default:
      return "SERVICE_UNKNOWN";
  }
}

// For example, START_PENDING with checkpoint 1 and wait hint 3000 gives the STATUS line and then
// "EXTEND_TIMEOUT_USEC=3000000". The 64-bit cast keeps a large hint times 1000 from wrapping in 32
// bits. A zero hint adds no extension.
std::string NotifyMessage(const SERVICE_STATUS& status) {
  const DWORD state = status.dwCurrentState;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == 5 || state == 6;
  std::ostringstream message;
  if (state == SERVICE_RUNNING) message << "READY=1\n";
  if (state == SERVICE_STOP_PENDING) message << "STOPPING=1\n";
  message << "STATUS=" << StateName(state) << " checkpoint=" << status.dwCheckPoint
          << " waithint=" << status.dwWaitHint << " exitcode=" << status.dwWin32ExitCode;
  if (pending && status.dwWaitHint > 0) {
    message << "\nEXTEND_TIMEOUT_USEC=" << static_cast<uint64_t>(status.dwWaitHint) * 1000;
  }
  return message.str();
}

}  // namespace

// Only the local manager is supported; the database name and access mask are ignored. Writability
// is checked here, so creation fails early with ERROR_ACCESS_DENIED.
SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t*, DWORD) {
  if (machineName != nullptr && machineName[0] != L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string directory = UnitDirectory();
  struct stat info{};
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      access(directory.c_str(), W_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* handle = new ServiceHandle;
  handle->manager = true;
  handle->unitDirectory = directory;
  return handle;
}

// Steps: check the name and program path, build the unit text, create the file exclusively, add
// the wants link for auto-start, then reload. If the link step fails, the unit file is removed so
// no half-made service remains.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* serviceName, const wchar_t* displayName,
                         DWORD, DWORD, DWORD startType, DWORD, const wchar_t* binaryPathName,
                         const wchar_t*, DWORD*, const wchar_t*, const wchar_t*, const wchar_t*) {
  ServiceHandle* owner = AsHandle(manager);
  if (owner == nullptr || !owner->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ServiceHandle service;
  service.unitDirectory = owner->unitDirectory;
  if (!UnitNameOf(serviceName, &service.unitName) || binaryPathName == nullptr ||
      binaryPathName[0] == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // An empty or null display name falls back to the service name as the Description.
  const std::wstring description =
      displayName != nullptr && displayName[0] != L'\0' ? displayName : serviceName;
  // A service program ends with 1 once its dispatcher has run, as on Windows;
  // without SuccessExitStatus systemd would take every clean stop as a failure.
  const std::string unit = "[Unit]\nDescription=" + UnitLineText(description) +
                           "\n\n[Service]\nType=notify\nExecStart=" +
                           ExecPath(platform::ToNativePath(binaryPathName)) +
                           "\nSuccessExitStatus=1\n\n[Install]\nWantedBy=multi-user.target\n";
  const std::string unitPath = UnitPath(service);
  if (!WriteNewFile(unitPath, unit)) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  // Only SERVICE_AUTO_START makes the link. SERVICE_DEMAND_START and SERVICE_DISABLED write the
  // unit alone.
  if (startType == SERVICE_AUTO_START) {
    const std::string wants = service.unitDirectory + "/" + kWantsDirectory;
    if ((mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) ||
        symlink(unitPath.c_str(), WantsLinkPath(service).c_str()) != 0) {
      const DWORD error = ErrorFromErrno(errno);
      unlink(unitPath.c_str());
      // ENOENT from mkdir or symlink would read as ERROR_SERVICE_DOES_NOT_EXIST, which means
      // nothing during creation, so it is reported as access denied.
      SetLastError(error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_ACCESS_DENIED : error);
      return nullptr;
    }
  }
  ReloadSystemd(service.unitDirectory);
  return new ServiceHandle(service);
}

// Only the first line starting with "Description=" is replaced. A unit without one is rewritten
// unchanged. Every line is written back with "\n", so a last line without a line break gains one.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info) {
  ServiceHandle* handle = AsHandle(service);
  if (handle == nullptr || handle->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const wchar_t* description = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  // A null description succeeds without touching the file.
  if (description == nullptr) return TRUE;

  const std::string unitPath = UnitPath(*handle);
  std::ifstream in(unitPath);
  if (!in) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  std::string content;
  std::string line;
  bool replaced = false;
  while (std::getline(in, line)) {
    if (!replaced && line.rfind("Description=", 0) == 0) {
      line = "Description=" + UnitLineText(description);
      replaced = true;
    }
    content += line + "\n";
  }
  in.close();
  // Replaced as a whole, so that systemd never reads half a unit.
  const std::string temporary = unitPath + ".tmp";
  // A leftover temporary file is removed first. Otherwise the exclusive create would fail with
  // EEXIST and be reported as ERROR_SERVICE_EXISTS.
  unlink(temporary.c_str());
  if (!WriteNewFile(temporary, content) || rename(temporary.c_str(), unitPath.c_str()) != 0) {
    // errno is read here, before the unlink below can change it.
    const DWORD error = ErrorFromErrno(errno);
    unlink(temporary.c_str());
    SetLastError(error);
    return FALSE;
  }
  ReloadSystemd(handle->unitDirectory);
  return TRUE;
}

// Only the existence of a regular unit file is checked. stat follows symlinks, so a link to a
// regular file also counts. The desired access is ignored.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD) {
  ServiceHandle* owner = AsHandle(manager);
  if (owner == nullptr || !owner->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ServiceHandle service;
  service.unitDirectory = owner->unitDirectory;
  if (!UnitNameOf(serviceName, &service.unitName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  struct stat info{};
  if (stat(UnitPath(service).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return new ServiceHandle(service);
}

// "--no-block" returns once systemd has queued the stop job, so success reports
// SERVICE_STOP_PENDING rather than waiting for the stop. Outside the real systemd, UnitState is
// always SERVICE_STOPPED, so this always fails with ERROR_SERVICE_NOT_ACTIVE.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  ServiceHandle* handle = AsHandle(service);
  if (handle == nullptr || handle->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (control != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  const DWORD state = UnitState(*handle);
  if (state == SERVICE_STOPPED) {
    FillStatus(SERVICE_STOPPED, status);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  if (RunSystemctl({"stop", "--no-block", handle->unitName}, nullptr) != 0) {
    // On failure the status shows the state seen before the attempt.
    FillStatus(state, status);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  FillStatus(SERVICE_STOP_PENDING, status);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  ServiceHandle* handle = AsHandle(service);
  // A null status is also reported as ERROR_INVALID_HANDLE.
  if (handle == nullptr || handle->manager || status == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  FillStatus(UnitState(*handle), status);
  return TRUE;
}

// Success depends only on removing the unit file. The wants link exists only for auto-start units,
// so its removal may fail silently. A running unit is not stopped, and the handle stays open until
// CloseServiceHandle.
BOOL DeleteService(SC_HANDLE service) {
  ServiceHandle* handle = AsHandle(service);
  if (handle == nullptr || handle->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (unlink(UnitPath(*handle).c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  unlink(WantsLinkPath(*handle).c_str());
  ReloadSystemd(handle->unitDirectory);
  return TRUE;
}

// Frees manager and service handles alike. Each handle must be closed exactly once.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete AsHandle(handle);
  return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr ||
      serviceTable[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // systemd sets NOTIFY_SOCKET for the processes it starts. Without it, sd_notify would have
  // nowhere to send reports.
  const char* notifySocket = std::getenv("NOTIFY_SOCKET");
  if (notifySocket == nullptr || notifySocket[0] == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }

  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previousMask;
  // SIGTERM is blocked before the signalfd is made, so it queues for the fd instead of ending the
  // process. The previous mask is restored on every way out.
  pthread_sigmask(SIG_BLOCK, &terminate, &previousMask);
  const int signalFd = signalfd(-1, &terminate, SFD_CLOEXEC);
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    const bool busy = g_dispatcher.running;
    // On any failure both fds are closed and the mask restored, leaving the calling thread as it
    // was.
    if (busy || signalFd < 0 || wakeFd < 0) {
      if (signalFd >= 0) close(signalFd);
      if (wakeFd >= 0) close(wakeFd);
      pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
      SetLastError(busy ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    // Every field is reset, so a later dispatcher run in the same process starts clean.
    g_dispatcher.running = true;
    g_dispatcher.serviceName = serviceTable[0].lpServiceName;
    g_dispatcher.handler = nullptr;
    g_dispatcher.acceptsStop = false;
    g_dispatcher.stopRequested = false;
    g_dispatcher.stopped = false;
    g_dispatcher.mainReturned = false;
    g_dispatcher.wakeFd = wakeFd;
  }

  // The service's main function runs on a thread of its own, which inherits
  // the blocked SIGTERM.
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
  // The lambda owns its copy of the name, and argv points into it for as long as the main function
  // runs.
  std::wstring name = serviceTable[0].lpServiceName;
  std::thread mainThread([serviceMain, name]() mutable {
    wchar_t* argv[] = {&name[0], nullptr};
    serviceMain(1, argv);
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    g_dispatcher.mainReturned = true;
    WakeDispatcher();
  });

  // Each pass drains whichever fd is ready, then decides under the lock. An EINTR from poll just
  // leads to another look.
  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      // Several SIGTERMs fold into one request. It waits in stopRequested until a handler is
      // registered and the last report accepts STOP.
      if (read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
        g_dispatcher.stopRequested = true;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Reading the eventfd resets its counter to zero, so the next poll blocks again.
      ssize_t n = read(wakeFd, &count, sizeof(count));
      (void)n;
    }
    // The handler is copied out under the lock and called after the lock is released, because the
    // handler's own SetServiceStatus takes the same non-recursive mutex. Clearing stopRequested
    // delivers each request once.
    LPHANDLER_FUNCTION deliverStop = nullptr;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
      if (g_dispatcher.stopRequested && g_dispatcher.handler != nullptr &&
          g_dispatcher.acceptsStop && !g_dispatcher.stopped) {
        g_dispatcher.stopRequested = false;
        deliverStop = g_dispatcher.handler;
      }
      // If the main function returned after registering a handler but before reporting
      // SERVICE_STOPPED, the loop keeps waiting for a stop.
      done = g_dispatcher.stopped || (g_dispatcher.mainReturned && g_dispatcher.handler == nullptr);
    }
    // The control handler runs on this thread, as on the Windows dispatcher.
    if (deliverStop != nullptr) deliverStop(SERVICE_CONTROL_STOP);
    if (done) break;
  }

  // The join also waits for a main function that is still running after it reported
  // SERVICE_STOPPED.
  mainThread.join();
  {
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    // Clearing handler and wakeFd before the fds are closed makes a late SetServiceStatus fail
    // with ERROR_INVALID_HANDLE instead of writing to a closed fd.
    g_dispatcher.running = false;
    g_dispatcher.handler = nullptr;
    g_dispatcher.wakeFd = -1;
  }
  close(signalFd);
  close(wakeFd);
  // A SIGTERM that came after the last look is spent: the stop it asks for
  // has happened, and unblocked it would end the process before the global
  // objects are destroyed (log banner, library clean-up).
  const timespec noWait = {0, 0};
  // With a zero timeout, each pending SIGTERM is taken. The call returns -1 once none is left.
  while (sigtimedwait(&terminate, nullptr, &noWait) == SIGTERM) {
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return TRUE;
}

// The name must match the dispatcher's exactly, including case. A second call replaces the
// handler. The wake makes the loop look again at a pending stop and at whether it is done.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const wchar_t* serviceName,
                                                  LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  if (handler == nullptr || serviceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!g_dispatcher.running || g_dispatcher.serviceName != serviceName) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  g_dispatcher.handler = handler;
  WakeDispatcher();
  return &g_statusHandleMarker;
}

// acceptsStop and stopped follow the report even when sd_notify fails, so the dispatcher loop
// tracks what the service said. Sending while holding the lock keeps reports in call order.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, SERVICE_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
  if (statusHandle != &g_statusHandleMarker || !g_dispatcher.running ||
      g_dispatcher.handler == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const int sent = sd_notify(0, NotifyMessage(*status).c_str());
  g_dispatcher.acceptsStop = (status->dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 &&
                             status->dwCurrentState != SERVICE_STOPPED;
  // SERVICE_STOPPED is final: the loop ends at its next look, and no later report brings STOP
  // back.
  if (status->dwCurrentState == SERVICE_STOPPED) g_dispatcher.stopped = true;
  WakeDispatcher();
  if (sent <= 0) {
    // sd_notify gives a negative errno on failure and 0 when nothing was sent, which maps to
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    SetLastError(sent < 0 ? static_cast<DWORD>(-sent) : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  return TRUE;
}
