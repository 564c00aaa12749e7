// Critical sections, event handles with the named-event registry, thread ids
// and the thread's last error.
#include "platform/WinSync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/Event.h"
#include "platform/EventHandle.h"
#include "platform/HandleTable.h"

namespace {

// Each thread starts at ERROR_SUCCESS and reads and writes only its own copy, so a failure in one
// thread never shows up in another thread's GetLastError.
thread_local DWORD tLastError = ERROR_SUCCESS;

// Gives nullptr for a handle that is unknown or not an event, which SetEvent, ResetEvent and
// WaitForSingleObject report as ERROR_INVALID_HANDLE. The returned shared_ptr keeps the event
// alive while the caller uses it.
std::shared_ptr<platform::Event> EventOf(HANDLE handle) {
  std::shared_ptr<platform::HandleObject> object =
      platform::FindHandle(handle, platform::HandleObject::Kind::kEvent);
  if (!object) return nullptr;
  return static_cast<platform::EventHandle*>(object.get())->event();
}

// impl is set only by InitializeCriticalSectionAndSpinCount and cleared by DeleteCriticalSection,
// so Enter and Leave must come between those two calls.
std::recursive_mutex* MutexOf(CRITICAL_SECTION* section) {
  return static_cast<std::recursive_mutex*>(section->impl);
}

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) {
  // Recursive, so the owning thread may enter again; every Enter needs its own Leave before
  // another thread can get in.
  section->impl = new std::recursive_mutex();
  // The count is only stored, to be handed back by SetCriticalSectionSpinCount.
  section->spinCount = spinCount;
  return TRUE;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  InitializeCriticalSectionAndSpinCount(section, 0);
}

// Returns the count it replaces: set to 4000 and then to 0, the second call returns 4000.
DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION* section, DWORD spinCount) {
  DWORD previous = section->spinCount;
  section->spinCount = spinCount;
  return previous;
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  // impl goes back to nullptr, so the same section can be initialized again.
  delete MutexOf(section);
  section->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION* section) { MutexOf(section)->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* section) { MutexOf(section)->unlock(); }

HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const wchar_t* name) {
  bool existed = false;
  // An empty name makes an unnamed event; existed comes back true when a named event was already
  // registered.
  std::shared_ptr<platform::EventHandle> handle = platform::EventHandle::Open(
      manualReset != FALSE, initialState != FALSE, name ? std::wstring(name) : std::wstring(), &existed);
  HANDLE result = platform::AddHandle(std::move(handle));
  // Written on success too, so a caller can test for ERROR_ALREADY_EXISTS right after the call.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return result;
}

BOOL SetEvent(HANDLE handle) {
  std::shared_ptr<platform::Event> event = EventOf(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::shared_ptr<platform::Event> event = EventOf(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<platform::Event> event = EventOf(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return event->Wait(milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  // nullptr and INVALID_HANDLE_VALUE are turned away before the table is asked; otherwise
  // RemoveHandle's result decides.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !platform::RemoveHandle(handle, nullptr)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Not cached per thread: a forked child must see its own id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
