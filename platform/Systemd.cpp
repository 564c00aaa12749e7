// Unit files written directly, systemctl for reloads, states and stops,
// sd_notify for the reports, and a signalfd for SIGTERM.
#include "platform/Systemd.h"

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
#include <cstring>
#include <vector>

#include "platform/TextConvert.h"
#include "platform/WinPath.h"

// posix_spawnp is given this process's environment, so systemctl sees the same variables.
extern char** environ;

namespace platform {
namespace {

// UseSystemctl compares the unit directory against this path to tell the machine's own directory
// from a redirected one.
const char kRealUnitDirectory[] = "/etc/systemd/system";
const char kWantsDirectory[] = "multi-user.target.wants";

std::string UnitDirectory() {
  const char* redirected = std::getenv("ZORV_UNIT_DIR");
  // An empty ZORV_UNIT_DIR counts as unset.
  if (redirected != nullptr && redirected[0] != '\0') return redirected;
  return kRealUnitDirectory;
}

// With no redirection, name "app" gives /etc/systemd/system/app.service.
std::string UnitPath(const std::string& name) { return UnitDirectory() + "/" + name + ".service"; }

// This link in the wants directory is what enables the unit for multi-user.target.
std::string WantsLinkPath(const std::string& name) {
  return UnitDirectory() + "/" + kWantsDirectory + "/" + name + ".service";
}

// systemctl is only asked about the machine's own units under a running systemd.
bool UseSystemctl() {
  // /run/systemd/system exists only while systemd is the running init.
  return UnitDirectory() == kRealUnitDirectory && ::access("/run/systemd/system", F_OK) == 0;
}

// The allowed set has no slash, blank or control character, so the name can neither leave the unit
// directory nor split a unit line or a systemctl argument; with ".service" appended, a name is at
// most 248 bytes.
bool IsValidUnitName(const std::string& name) {
  if (name.empty() || name.size() > 240) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || std::strchr(":_.@-", c) != nullptr;
    if (!allowed) return false;
  }
  return true;
}

// Always returns false, so callers can write `return Fail(...)`; the text is stored only when
// `error` is given.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool FailErrno(std::string* error, const std::string& what, const std::string& path) {
  // Uses the current errno, so it must be called right after the failing call, e.g. "cannot write
  // /x/app.service: Permission denied".
  return Fail(error, what + " " + path + ": " + std::strerror(errno));
}

// A value for one line of a unit file: control characters become blanks,
// "%" is doubled (systemd expands specifiers) and a trailing backslash, which
// would join the next line, is dropped.
std::string LineValue(const std::string& text) {
  std::string line;
  for (char c : text) {
    // A newline inside a description becomes a blank, so the description can never start a new
    // unit line; "50%" becomes "50%%".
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
  // "/opt/my app/run" becomes "\"/opt/my app/run\"", while "/opt/a$b" stays unquoted as
  // "/opt/a$$b".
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
  // The argv pointers point into `words`, which must outlive the spawn; posix_spawnp takes
  // non-const char*.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // O_CLOEXEC closes both original ends in the child at exec, so only the dup2'd stdout stays
    // open there, and the read end sees end of file once systemctl exits.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH; it returns an error number itself instead of setting errno.
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipeFds[1]);
    if (spawned == 0) {
      char buffer[256];
      ssize_t n;
      // Reads until end of file, retrying on EINTR; any other read error ends the loop and keeps
      // what was read.
      while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<size_t>(n));
      }
    }
    ::close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  // The child is always reaped, so it leaves no zombie; a child killed by a signal gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ReloadSystemd() {
  // The result is ignored: the unit files are already in place either way.
  if (UseSystemctl()) RunSystemctl({"daemon-reload"}, nullptr);
}

bool WriteNewFile(const std::string& path, const std::string& content) {
  // O_EXCL makes the open fail with EEXIST when the file exists, so an existing unit is never
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write removes the partly written file and restores the write's errno for the
    // caller's message.
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = error;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

bool InstallServiceUnit(const ServiceUnit& unit, std::string* error) {
  if (!IsValidUnitName(unit.name)) return Fail(error, "\"" + unit.name + "\" is no unit name");
  if (unit.program.empty()) return Fail(error, "the program's path cannot be read");
  const std::string directory = UnitDirectory();
  struct stat info {};
  // Checked before writing, so a missing directory gets its own sentence instead of an open error.
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return Fail(error, "the unit directory " + directory + " does not exist");
  // With Type=notify, systemd waits for READY=1 (see NotifyServiceManager) before counting the
  // unit as started.
  const std::string content =
      "[Unit]\nDescription=" + LineValue(Utf8FromWide(unit.description)) +
      "\nWants=network-online.target\nAfter=network-online.target\n"
      "\n[Service]\nType=notify\nExecStart=" + ExecPath(unit.program) +
      "\nWorkingDirectory=" + LineValue(NativeParent(unit.program)) +
      // A service program ends with 1 once its service has run, as designed;
      // without this every clean stop would count as a failure.
      "\nSuccessExitStatus=1\nRestart=on-failure\n"
      "\n[Install]\nWantedBy=multi-user.target\n";
  const std::string unitPath = UnitPath(unit.name);
  if (!WriteNewFile(unitPath, content)) {
    // WriteNewFile left errno as the open or write set it, so EEXIST tells an existing unit apart
    // from other failures.
    if (errno == EEXIST) return Fail(error, "the unit file " + unitPath + " exists already");
    return FailErrno(error, "cannot write", unitPath);
  }
  if (unit.automaticStart) {
    const std::string wants = directory + "/" + kWantsDirectory;
    const std::string link = WantsLinkPath(unit.name);
    // An EEXIST from mkdir is fine, because the wants directory may already be there; on any
    // failure the unit file is removed, so nothing half-installed remains.
    if ((::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::symlink(unitPath.c_str(), link.c_str()) != 0) {
      FailErrno(error, "cannot enable the unit with", link);
      ::unlink(unitPath.c_str());
      return false;
    }
  }
  // The reload comes after both the file and the link are written, so systemd sees them together.
  ReloadSystemd();
  return true;
}

bool ServiceUnitExists(const std::string& name, std::string* error) {
  struct stat info {};
  const std::string path = UnitPath(name);
  // An invalid name fails just like a missing file, with the same sentence.
  if (IsValidUnitName(name) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  return Fail(error, "no unit file " + path);
}

UnitState QueryServiceUnit(const std::string& name) {
  // Without systemctl, or with an invalid name, the unit counts as stopped.
  if (!UseSystemctl() || !IsValidUnitName(name)) return UnitState::kStopped;
  std::string state;
  // The exit status is ignored: empty or unrecognised output, as from a failed run, falls through
  // to kStopped.
  RunSystemctl({"show", "--property=ActiveState", "--value", name + ".service"}, &state);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  if (state == "active" || state == "reloading") return UnitState::kRunning;
  if (state == "activating") return UnitState::kStarting;
  if (state == "deactivating") return UnitState::kStopping;
  return UnitState::kStopped;
}

bool StopServiceUnit(const std::string& name) {
  // With --no-block, systemctl returns once the stop job is queued, so a zero status means the
  // request was accepted, not that the unit has stopped.
  return QueryServiceUnit(name) != UnitState::kStopped &&
         RunSystemctl({"stop", "--no-block", name + ".service"}, nullptr) == 0;
}

bool DeleteServiceUnit(const std::string& name, std::string* error) {
  if (!IsValidUnitName(name)) return Fail(error, "\"" + name + "\" is no unit name");
  const std::string unitPath = UnitPath(name);
  // A missing unit file fails here; the link is then removed without a check, since a unit without
  // automatic start has none.
  if (::unlink(unitPath.c_str()) != 0) return FailErrno(error, "cannot delete", unitPath);
  ::unlink(WantsLinkPath(name).c_str());
  ReloadSystemd();
  return true;
}

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

// sd_notify returns a positive value only when the message was sent, and 0 when NOTIFY_SOCKET is
// unset; passing 0 keeps NOTIFY_SOCKET for later messages.
bool NotifyServiceManager(const std::string& message) { return sd_notify(0, message.c_str()) > 0; }

// signalFd delivers SIGTERM, wakeFd is an eventfd that Wake increments, and previousMask is what
// the destructor restores.
struct TerminationSignal::State {
  int signalFd = -1;
  int wakeFd = -1;
  sigset_t terminate;
  sigset_t previousMask;
};

TerminationSignal::TerminationSignal() : state_(new State) {
  sigemptyset(&state_->terminate);
  sigaddset(&state_->terminate, SIGTERM);
  // Blocking must come before the signalfd: an unblocked SIGTERM takes its default action and ends
  // the process instead of waiting on the descriptor. Threads started later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &state_->terminate, &state_->previousMask);
  state_->signalFd = ::signalfd(-1, &state_->terminate, SFD_CLOEXEC);
  // If either call fails, its field stays -1 and valid() is false; the destructor still restores
  // the mask.
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
}

TerminationSignal::~TerminationSignal() {
  if (state_->signalFd >= 0) ::close(state_->signalFd);
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
  // Unblocked, a SIGTERM still pending would end the process before the
  // global objects are destroyed (log banner, library clean-up).
  const timespec noWait = {0, 0};
  // A zero timeout takes each pending SIGTERM without waiting; when none is left, sigtimedwait
  // returns -1 and the loop ends.
  while (sigtimedwait(&state_->terminate, nullptr, &noWait) == SIGTERM) {
  }
  pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
}

bool TerminationSignal::valid() const { return state_->signalFd >= 0 && state_->wakeFd >= 0; }

bool TerminationSignal::Wait() {
  if (!valid()) return false;
  for (;;) {
    pollfd fds[2] = {{state_->signalFd, POLLIN, 0}, {state_->wakeFd, POLLIN, 0}};
    // A timeout of -1 waits without limit; only a signal interrupting poll restarts it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bool woken = false;
    // Reading an eventfd returns its counter and resets it to zero, so several Wake calls end a
    // single Wait.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      woken = ::read(state_->wakeFd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
    }
    // SIGTERM is checked after the wake, so it wins when both are ready and a stop request is not
    // lost to a concurrent Wake.
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (::read(state_->signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
        return true;
    }
    // When neither read succeeded, the loop polls again.
    if (woken) return false;
  }
}

// A Wake before any Wait leaves the counter nonzero, so the next Wait returns false at once.
void TerminationSignal::Wake() {
  if (state_->wakeFd < 0) return;
  const uint64_t one = 1;
  const ssize_t written = ::write(state_->wakeFd, &one, sizeof(one));
  (void)written;  // a full counter already wakes the wait
}

}  // namespace platform
