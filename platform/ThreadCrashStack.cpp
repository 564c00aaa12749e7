#include "ThreadCrashStack.h"

#include <signal.h>
#include <sys/mman.h>

namespace platform {

namespace {
// Room for the crash report writer and backtrace() with a margin.
constexpr std::size_t kCrashStackSize = 64 * 1024;
}  // namespace

ThreadCrashStack::ThreadCrashStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, kCrashStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kCrashStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kCrashStackSize);
    return;
  }
  m_stack = memory;
  m_size = kCrashStackSize;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (m_stack == nullptr) return;
  stack_t current{};
  // Only remove the stack when it is still ours and not in use.
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == m_stack &&
      (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(m_stack, m_size);
  }
}

}  // namespace platform
