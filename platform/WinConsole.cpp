// Console control events over SIGINT/SIGTERM and a self-pipe, and the
// standard input wait over poll.
#include "platform/WinConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// g_lock also serialises the one-time installation of the pipe and the signal handlers, which
// happens inside SetConsoleCtrlHandler.
std::mutex g_lock;
std::vector<PHANDLER_ROUTINE> g_handlers;  // guarded by g_lock
// Both ends stay -1 until the first successful add; g_pipe[0] >= 0 marks the installation as done.
int g_pipe[2] = {-1, -1};                  // written by the signal handler

// Only write and errno are touched here, both allowed in a signal handler; restoring errno keeps
// the interrupted code's value. One byte carries the signal number.
void OnSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  ssize_t written = write(g_pipe[1], &byte, 1);
  (void)written;  // a full pipe already holds a pending event
  errno = savedErrno;
}

// Runs the handlers for every signal that the pipe delivers.
void DispatchEvents() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signalNumber = byte;
    const DWORD type = signalNumber == SIGINT ? CTRL_C_EVENT : CTRL_SHUTDOWN_EVENT;
    // The list is copied so that a handler may add or remove handlers without deadlocking on
    // g_lock.
    std::vector<PHANDLER_ROUTINE> handlers;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      handlers = g_handlers;
    }
    bool handled = false;
    // Reverse order runs the newest handler first and stops at the first TRUE.
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
      handled = (*it)(type) != FALSE;
    }
    if (!handled) {
      // Restoring the default action and raising again ends the process as the signal would have
      // without handlers.
      signal(signalNumber, SIG_DFL);
      raise(signalNumber);
    }
  }
}

bool InstallSignalHandlers() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread(DispatchEvents).detach();
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (add) {
    if (g_pipe[0] < 0 && !InstallSignalHandlers()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    g_handlers.push_back(routine);
    return TRUE;
  }
  // Only the first matching entry goes, so a routine added twice needs two removals.
  for (auto it = g_handlers.begin(); it != g_handlers.end(); ++it) {
    if (*it == routine) {
      g_handlers.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

namespace platform {

DWORD WaitForConsoleInput(DWORD milliseconds) {
  struct pollfd input = {0, POLLIN, 0};
  // INFINITE becomes poll's -1; other values are capped at INT_MAX so the cast cannot go negative.
  const int timeout =
      milliseconds == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF));
  for (;;) {
    const int n = poll(&input, 1, timeout);
    if (n < 0 && errno == EINTR) continue;  // a caught signal starts the wait again
    // Any poll failure other than EINTR also reports WAIT_OBJECT_0.
    return n == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0;
  }
}

}  // namespace platform
