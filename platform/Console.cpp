// Stop signals over a self-pipe read by a thread of its own; the input wait
// over poll.
#include "platform/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform {
namespace {

std::mutex gLock;
std::function<void()>* gOnSignal = nullptr;  // guarded by gLock
int gPipe[2] = {-1, -1};                     // written by the signal handler

void OnSignal(int signalNumber) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  const ssize_t written = ::write(gPipe[1], &byte, 1);
  (void)written;  // a full pipe already holds a pending signal
  errno = savedErrno;
}

// Runs the callback for every signal that the pipe delivers; a signal that
// arrives when no handler object lives takes its default action.
void DispatchSignals() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(gPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> onSignal;
    {
      std::lock_guard<std::mutex> guard(gLock);
      if (gOnSignal != nullptr) onSignal = *gOnSignal;
    }
    if (onSignal) {
      onSignal();
    } else {
      ::signal(byte, SIG_DFL);
      ::raise(byte);
    }
  }
}

void SetAction(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

bool WaitForConsoleInput(uint32_t milliseconds) {
  struct pollfd input = {0, POLLIN, 0};
  const int timeout =
      milliseconds == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, 0x7FFFFFFF));
  for (;;) {
    const int n = ::poll(&input, 1, timeout);
    if (n < 0 && errno == EINTR) continue;  // a caught signal starts the wait again
    return n != 0;
  }
}

StopSignalHandler::StopSignalHandler(std::function<void()> onSignal) {
  std::lock_guard<std::mutex> guard(gLock);
  delete gOnSignal;
  gOnSignal = new std::function<void()>(std::move(onSignal));
  // The pipe and its reader are made once and live as long as the process.
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC) == 0) std::thread(DispatchSignals).detach();
  if (gPipe[0] >= 0) SetAction(OnSignal);
}

StopSignalHandler::~StopSignalHandler() {
  std::lock_guard<std::mutex> guard(gLock);
  SetAction(SIG_DFL);
  delete gOnSignal;
  gOnSignal = nullptr;
}

}  // namespace platform
