// Gives the calling thread an alternate signal stack for as long as the
// object lives, so that the crash handler (CrashHandler.h) can still run
// when this thread overflows its own stack. A thread that already has an
// alternate stack (the sanitizers give every thread one) keeps it; when none
// can be made, the thread goes on without. Create it as a local object at the
// top of a thread's body; not copyable.
#pragma once

#include <cstddef>

namespace platform {

class ThreadCrashStack {
 public:
  ThreadCrashStack();
  ~ThreadCrashStack();

  ThreadCrashStack(const ThreadCrashStack&) = delete;
  ThreadCrashStack& operator=(const ThreadCrashStack&) = delete;

 private:
  void* m_stack = nullptr;  // null when this object installed nothing
  std::size_t m_size = 0;
};

}  // namespace platform
