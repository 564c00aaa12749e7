// The program file's path and directory in Windows form, from which every
// ini file, log, dump and the Redis client library are found. One global
// instance per process; the wide path is read once and cached. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "platform/WinTypes.h"

class xApplication {
 public:
  xApplication() = default;
  virtual ~xApplication() = default;

  xApplication(const xApplication&) = delete;
  xApplication& operator=(const xApplication&) = delete;

  // Full path of the program file; empty when it cannot be read or does not
  // fit MAX_PATH characters (the next call tries again).
  std::wstring GetModuleFilePath();
  // The path up to and including its last backslash, e.g. "D:\svc\".
  std::wstring GetModuleDirectory();
  // Narrow forms (system code page), read on every call; empty when the path
  // cannot be read or does not fit MAX_PATH bytes.
  std::string GetModuleFilePathA();
  std::string GetModuleDirectoryA();

 private:
  wchar_t m_szPath[MAX_PATH] = {};
  std::mutex m_mutex;
};
