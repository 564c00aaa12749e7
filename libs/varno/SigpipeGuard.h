// SigpipeGuard: keeps a write to a socket that the server has closed from
// killing the process with SIGPIPE. hiredis writes with write(2), which raises
// SIGPIPE on a broken connection; the programs were designed where no such
// signal exists, so the library must not change the process-wide disposition
// either. While a guard lives, SIGPIPE is blocked in the calling thread; on
// destruction a SIGPIPE raised meanwhile is consumed and the mask restored.
// Use on the stack, in one thread.
#ifndef VARNO_SIGPIPEGUARD_H
#define VARNO_SIGPIPEGUARD_H

#include <csignal>

namespace varno {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t oldMask_;
  bool wasPending_ = false;
};

}  // namespace varno

#endif
