// Base of every worker thread. A derived class overrides Execute (and its
// destructor), loops until IsStopping reports true and pauses through
// SleepSeconds or SleepMs, which sleep until their time has passed or Stop
// wakes them, so a stop request ends a pause at once and an idle thread costs
// no CPU.
//
// Threads: Start, Wait and StopAndWait belong to the owning thread; Stop may
// come from any thread; IsStopping and the sleeps are called by the worker
// itself (and by whoever watches its end). The object must outlive its
// thread: an owner calls StopAndWait (or Stop and Wait) before destroying a
// started object, unless the auto-delete flag hands the object to its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Event.h"
#include "platform/WinTypes.h"
#include "xCriticalSection.h"
#include "xObject.h"

class xThread : public xObject {
 public:
  // Run by the base Execute with (this thread, user pointer).
  typedef void (*ThreadCallback)(xThread* thread, void* user);

  xThread();
  // Does not stop or wait for a running thread (see above).
  ~xThread() override;

  xThread(const xThread&) = delete;
  xThread& operator=(const xThread&) = delete;

  // The thread body; the base form runs the callback when one is set.
  virtual void Execute();
  // Runs on the thread after Execute has returned and the stop flag is set.
  virtual void OnExecuteEnd();
  // Runs on the thread after the completion event has been set.
  virtual void OnThreadEnd();
  // Whether the object survives its finished thread (false in the base).
  virtual bool IsKeepObject();
  // Not called by the framework.
  virtual void SpareHook();

  // Starts a new thread running ThreadProc on this object. The thread id is
  // valid when Start returns (0 again once the thread has finished).
  void Start();
  // Sets the stop flag and wakes the thread's sleep; does not wait.
  void Stop();
  // The stop flag; also stamps the heartbeat.
  bool IsStopping();
  // Waits at most `milliseconds` (INFINITE: no limit) for the thread to end,
  // then pauses 10 ms. Returns at once when no thread exists.
  void Wait(DWORD milliseconds);
  void StopAndWait();
  // Interruptible sleeps: return at once when the stop flag is set, else once
  // the time (at least 20 ms) has passed or Stop is called. The heartbeat is
  // stamped when the sleep starts and when it ends.
  void SleepSeconds(DWORD seconds);
  void SleepMs(DWORD milliseconds);
  int32_t IsAutoDelete() const;
  // Forgets the thread (the object no longer has one) and sets the thread id to 0.
  void CloseThreadHandle();

  void SetCallback(ThreadCallback callback, void* user);
  // Non-zero: the finished thread deletes this object (set before Start).
  void SetAutoDelete(int32_t autoDelete);
  DWORD GetThreadId() const;
  // GetMonotonicMs of the last sign of life.
  uint64_t GetHeartbeat() const;

 private:
  struct RunState;

  static DWORD ThreadProc(void* argument);
  void WaitForThreadExit();

  // True while a thread of this object exists (the thread handle of the
  // Windows form); the thread itself clears it at its end.
  std::atomic<bool> m_bHasThread;
  bool m_bStop;
  xCriticalSection m_lock;
  std::atomic<DWORD> m_dwThreadId;
  // Manual-reset, signalled while no thread runs.
  platform::Event m_completeEvent;
  // Manual-reset, signalled while the stop flag is set (both change under
  // m_lock); the sleeps wait on it.
  platform::Event m_stopEvent;
  ThreadCallback m_pCallback;
  void* m_pUserData;
  std::atomic<uint64_t> m_nHeartbeat;
  int32_t m_nAutoDelete;
  // Shared with the last started thread, which marks in it when it has left
  // ThreadProc; Wait uses it so that an owner never destroys the object while
  // the thread still runs its last steps.
  std::shared_ptr<RunState> m_pRunState;
};
