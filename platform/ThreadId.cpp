#include "platform/ThreadId.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// Every log and console line asks for the id, so each thread keeps it; a
// fork makes the kept ids stale (the child's thread has an id of its own).
std::atomic<unsigned> g_forkGeneration{0};

struct KeptId {
  unsigned generation = ~0u;
  DWORD id = 0;
};
thread_local KeptId t_kept;

const int g_forkHandler = pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); });

}  // namespace

DWORD GetCurrentThreadId() {
  const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_kept.generation != generation) {
    t_kept.id = static_cast<DWORD>(::syscall(SYS_gettid));
    t_kept.generation = generation;
  }
  return t_kept.id;
}
