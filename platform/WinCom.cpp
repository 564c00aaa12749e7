/*
 * Fills a FILETIME with the current system time; null gives STG_E_INVALIDPOINTER.
 */
#include "platform/WinCom.h"

#include "platform/WinTime.h"

HRESULT CoFileTimeNow(FILETIME* now) {
  if (!now) return STG_E_INVALIDPOINTER;
  GetSystemTimeAsFileTime(now);
  return S_OK;
}
