// Binding of the Redis client library "libvarno.so" (Varno), loaded at run
// time from the program's directory: the module handle and the table of its
// 33 entry points, each looked up as "VARNO_" + name. Construction loads the
// library and calls VARNO_Init; destruction calls VARNO_Free and unloads it.
// Every binding object loads the library again, so it stays loaded until the
// last binding is destroyed. A missing library or entry point leaves the
// entries null; the callers test them. Not locked: one owner per object.
#pragma once

#include "libs/varno/Varno.h"
#include "platform/WinTypes.h"

class xRedisDll {
 public:
  xRedisDll();
  virtual ~xRedisDll();

  xRedisDll(const xRedisDll&) = delete;
  xRedisDll& operator=(const xRedisDll&) = delete;

  // Loads the library and resolves the entries unless it is loaded already;
  // then calls VARNO_Init when the library has it.
  void Load();

  HMODULE m_hModule = nullptr;

  // Entry points, null until resolved. Those the system calls carry their
  // types; the others are resolved for completeness only.
  PFN_VARNO_Init Init = nullptr;
  PFN_VARNO_Free Free = nullptr;
  FARPROC Start = nullptr;
  PFN_VARNO_StartEx StartEx = nullptr;
  PFN_VARNO_Stop Stop = nullptr;
  FARPROC SetTimeOut = nullptr;
  FARPROC SetStr = nullptr;
  FARPROC GetStr = nullptr;
  FARPROC SetBin = nullptr;
  FARPROC GetBin = nullptr;
  PFN_VARNO_HSetBin HSetBin = nullptr;
  FARPROC HGetBin = nullptr;
  FARPROC HDeleteKey = nullptr;
  FARPROC DeleteKey = nullptr;
  FARPROC llen = nullptr;
  FARPROC listPushbackBin = nullptr;
  FARPROC lpop = nullptr;
  PFN_VARNO_PublishBin PublishBin = nullptr;
  FARPROC lrangeBin = nullptr;
  FARPROC ltrim = nullptr;
  FARPROC SubscribeBegin = nullptr;
  PFN_VARNO_SubscribeBeginEx SubscribeBeginEx = nullptr;
  FARPROC Subscribe = nullptr;
  PFN_VARNO_SubscribeEx SubscribeEx = nullptr;
  PFN_VARNO_SubscribeEnd SubscribeEnd = nullptr;
  FARPROC GetAConnection = nullptr;
  FARPROC ReleseAConnection = nullptr;
  FARPROC RawDoCommand = nullptr;
  FARPROC RawDoCommandArgv = nullptr;
  FARPROC RawGetReply = nullptr;
  FARPROC RawFreeReply = nullptr;
  FARPROC RawAppendCommand = nullptr;
  FARPROC RawAppendCommandArgv = nullptr;

 private:
  void ClearEntries();
};
