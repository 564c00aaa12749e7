#include "xThread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "MonotonicClock.h"
#include "platform/ThreadCrashStack.h"
#include "platform/ThreadId.h"
#include "platform/WinTime.h"
#include "xAutoLock.h"

struct xThread::RunState {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // the thread id is published
  bool exited = false;   // ThreadProc has returned
};

xThread::xThread()
    : m_bHasThread(false),
      m_bStop(true),
      m_dwThreadId(0),
      m_completeEvent(true, true),
      m_stopEvent(true, true),
      m_pCallback(nullptr),
      m_pUserData(nullptr),
      m_nHeartbeat(GetMonotonicMs()),
      m_nAutoDelete(0) {}

xThread::~xThread() { CloseThreadHandle(); }

void xThread::Execute() {
  if (m_pCallback != nullptr) m_pCallback(this, m_pUserData);
}

void xThread::OnExecuteEnd() {}

void xThread::OnThreadEnd() {}

bool xThread::IsKeepObject() { return false; }

void xThread::SpareHook() {}

DWORD xThread::ThreadProc(void* argument) {
  if (argument == nullptr) return 0;
  xThread* thread = static_cast<xThread*>(argument);
  thread->Execute();
  thread->Stop();
  thread->OnExecuteEnd();
  thread->m_completeEvent.Set();
  thread->OnThreadEnd();
  thread->CloseThreadHandle();
  if (!thread->IsKeepObject() && thread->m_nAutoDelete != 0) delete thread;
  return 0;
}

void xThread::Start() {
  // A previous thread that has been told to stop may still be in its last
  // steps (setting the completion event, clearing the handle): it must be
  // gone before a new thread uses these fields.
  if (IsStopping()) WaitForThreadExit();
  m_completeEvent.Reset();
  {
    xAutoLock guard(&m_lock);
    m_bStop = false;
    m_stopEvent.Reset();
  }
  CloseThreadHandle();

  auto state = std::make_shared<RunState>();
  m_pRunState = state;
  // Set before the thread runs: its own CloseThreadHandle at the end must
  // never be overtaken by this store, and an auto-delete object may be gone
  // as soon as the thread has started.
  m_bHasThread = true;
  m_nHeartbeat = GetMonotonicMs();
  try {
    std::thread([this, state] {
      platform::ThreadCrashStack crashStack;
      m_dwThreadId = GetCurrentThreadId();
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->started = true;
      }
      state->changed.notify_all();
      ThreadProc(this);  // may delete this object; only `state` is used below
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->exited = true;
      }
      state->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // As a failed CreateThread: no handle, the stop flag stays false.
    m_bHasThread = false;
    m_pRunState.reset();
    return;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [&state] { return state->started; });
}

void xThread::Stop() {
  xAutoLock guard(&m_lock);
  m_bStop = true;
  m_stopEvent.Set();
}

bool xThread::IsStopping() {
  xAutoLock guard(&m_lock);
  m_nHeartbeat = GetMonotonicMs();
  return m_bStop;
}

void xThread::Wait(DWORD milliseconds) {
  if (!m_bHasThread) {
    // A thread that has already cleared its handle may still be in its last
    // steps; they take no time, so wait for them.
    if (m_completeEvent.Wait(0)) WaitForThreadExit();
    return;
  }
  if (m_completeEvent.Wait(milliseconds)) WaitForThreadExit();
  Sleep(10);
}

void xThread::WaitForThreadExit() {
  const std::shared_ptr<RunState> state = m_pRunState;
  if (!state) return;
  std::unique_lock<std::mutex> lock(state->mutex);
  state->changed.wait(lock, [&state] { return state->exited; });
}

void xThread::StopAndWait() {
  Stop();
  Wait(INFINITE);
}

void xThread::SleepSeconds(DWORD seconds) { SleepMs(seconds * 1000u); }

void xThread::SleepMs(DWORD milliseconds) {
  // A shorter request still pauses one step, as the sleep always did, so
  // that a loop of short sleeps never spins.
  constexpr int64_t kShortestMs = 20;
  constexpr int64_t kTestClockLookMs = 1000;
  const int64_t length = std::max<int64_t>(milliseconds, kShortestMs);
  const uint64_t start = GetMonotonicMs();
  while (!IsStopping()) {
    // Measured on the monotonic clock, which is what the callers' limits use;
    // a negative difference keeps the sleep going.
    const int64_t elapsed = static_cast<int64_t>(GetMonotonicMs() - start);
    if (elapsed >= length) return;
    int64_t left = std::min<int64_t>(length - std::max<int64_t>(elapsed, 0),
                                     platform::kWaitForever - 1);
    // A test clock moves without waking anyone: look at it once a second.
    if (platform::HasMonotonicClockForTests()) left = std::min<int64_t>(left, kTestClockLookMs);
    m_stopEvent.Wait(static_cast<uint32_t>(left));
  }
}

int32_t xThread::IsAutoDelete() const { return m_nAutoDelete; }

void xThread::CloseThreadHandle() {
  m_bHasThread = false;
  m_dwThreadId = 0;
}

void xThread::SetCallback(ThreadCallback callback, void* user) {
  m_pCallback = callback;
  m_pUserData = user;
}

void xThread::SetAutoDelete(int32_t autoDelete) { m_nAutoDelete = autoDelete; }

DWORD xThread::GetThreadId() const { return m_dwThreadId; }

uint64_t xThread::GetHeartbeat() const { return m_nHeartbeat; }
