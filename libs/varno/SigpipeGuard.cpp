#include "libs/varno/SigpipeGuard.h"

#include <pthread.h>

#include <ctime>

namespace varno {

namespace {

sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool PipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t pipe = PipeSet();
  pthread_sigmask(SIG_BLOCK, &pipe, &oldMask_);
  // A SIGPIPE that was pending before belongs to someone else: leave it.
  wasPending_ = PipePending();
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_ && PipePending()) {
    const sigset_t pipe = PipeSet();
    const timespec zero{};
    sigtimedwait(&pipe, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace varno
