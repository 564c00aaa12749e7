#include "framework/xApplication.h"

#include <algorithm>

#include "framework/PathHelpers.h"
#include "platform/TextConvert.h"
#include "platform/WinPath.h"

std::wstring xApplication::GetModuleFilePath() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_szPath[0] == L'\0') {
    // A path that does not fit the designed buffer would be cut into the
    // name of another file: it counts as no path.
    const std::wstring path = platform::ModulePath();
    if (path.empty() || path.size() >= MAX_PATH) return std::wstring();
    std::copy(path.begin(), path.end(), m_szPath);
    m_szPath[path.size()] = L'\0';
  }
  return m_szPath;
}

std::wstring xApplication::GetModuleDirectory() { return ExtractFileDirW(GetModuleFilePath()); }

std::string xApplication::GetModuleFilePathA() {
  const std::string path = platform::GbkFromWide(platform::ModulePath());
  return path.size() < MAX_PATH ? path : std::string();
}

std::string xApplication::GetModuleDirectoryA() { return ExtractFileDirA(GetModuleFilePathA()); }
