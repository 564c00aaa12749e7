#include "framework/xApplication.h"

#include "framework/PathHelpers.h"
#include "platform/WinPath.h"

std::wstring xApplication::GetModuleFilePath() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_szPath[0] == L'\0') {
    const DWORD n = GetModuleFileNameW(m_hModule, m_szPath, MAX_PATH);
    // A path cut at the buffer size would name another file: treat as failed.
    if (n == 0 || n >= MAX_PATH) {
      m_szPath[0] = L'\0';
      return std::wstring();
    }
  }
  return m_szPath;
}

std::wstring xApplication::GetModuleDirectory() { return ExtractFileDirW(GetModuleFilePath()); }

std::string xApplication::GetModuleFilePathA() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(m_hModule, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return std::string(path, n);
}

std::string xApplication::GetModuleDirectoryA() { return ExtractFileDirA(GetModuleFilePathA()); }
