#include "framework/FileHelpers.h"

#include <algorithm>

#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xDateTime.h"
#include "platform/WinFile.h"
#include "platform/WinTime.h"

namespace {

std::wstring ModuleDirectory() {
  xApplication application;
  return application.GetModuleDirectory();
}

// Attributes of the first entry that a search for `name` finds.
bool FindFirstAttributes(const std::wstring& name, DWORD* attributes) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(name.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  *attributes = data.dwFileAttributes;
  FindClose(search);
  return true;
}

bool IsExistingFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "*.txt" and ".txt" select the same files; "*.*" selects all.
std::wstring NormaliseExtensionFilter(const std::wstring& filter) {
  std::wstring result = Trim(filter);
  ReplaceAllW(result, L"*.*", L"");
  ReplaceAllW(result, L"*.", L".");
  return result;
}

}  // namespace

bool FileExistsW(const std::wstring& path) {
  std::wstring name(path);
  std::replace(name.begin(), name.end(), L'/', L'\\');
  if (name.find(L'\\') == std::wstring::npos) name = ModuleDirectory() + name;
  DWORD attributes = 0;
  return FindFirstAttributes(name, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FileExistsA(const std::string& path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '/', '\\');
  if (name.find('\\') == std::string::npos) name = WStringToString(ModuleDirectory()) + name;
  DWORD attributes = 0;
  return FindFirstAttributes(StringToWString(name), &attributes) &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring name(path);
  if (name.back() == L'\\') name.pop_back();
  if (name.find(L':') == std::wstring::npos) {
    name = ModuleDirectory() + name;
  } else if (name.size() == 2) {
    name += L"\\*";  // a drive: its root lists "." first
  }
  DWORD attributes = 0;
  return FindFirstAttributes(name, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDir(const std::wstring& path) { return CreateDirectoryW(path.c_str(), nullptr) != FALSE; }

bool CreateDirectoryTree(const std::wstring& path) {
  if (DirectoryExists(path)) return true;
  for (size_t pos = path.find(L'\\'); pos != std::wstring::npos;
       pos = path.find(L'\\', pos + 1)) {
    const std::wstring prefix = path.substr(0, pos);
    if (prefix.empty()) continue;  // the root of a rooted path
    if (!DirectoryExists(prefix) && !CreateDir(prefix)) return false;
  }
  return DirectoryExists(path) || CreateDir(path);
}

DWORD GetFileSizeByName(const std::wstring& path) {
  ULONGLONG size = 0;
  if (!IsExistingFile(path) || !GetFileSizeByPath(path.c_str(), &size)) return 0;
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

bool GetFileWriteTime(const std::wstring& path, xDateTime& writeTime) {
  FILETIME creation, lastAccess, lastWrite, localWrite;
  SYSTEMTIME local;
  if (!IsExistingFile(path) ||
      !GetFileTimesByName(path.c_str(), &creation, &lastAccess, &lastWrite) ||
      !FileTimeToLocalFileTime(&lastWrite, &localWrite) ||
      !FileTimeToSystemTime(&localWrite, &local)) {
    return false;
  }
  writeTime = xDateTime(local);
  return true;
}

void DeleteOldFiles(const std::wstring& directory, int days, const std::wstring& extFilter,
                    const std::wstring& nameFilter, bool recursive, bool removeEmpty) {
  const xDateTime now = xDateTime::Now();
  std::wstring dir(directory);
  AppendBackslashW(dir);
  const std::wstring extension = NormaliseExtensionFilter(extFilter);

  bool emptied = true;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((dir + L"*.*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring fullPath = dir + name;
    if (data.dwFileAttributes == FILE_ATTRIBUTE_DIRECTORY) {
      if (recursive) {
        DeleteOldFiles(fullPath, days, extFilter, nameFilter, recursive, removeEmpty);
        if (!removeEmpty) emptied = false;
      }
      continue;
    }
    if (!nameFilter.empty() && name.find(nameFilter) == std::wstring::npos) {
      emptied = false;
      continue;
    }
    if (!extension.empty() && ExtractFileExtW(fullPath) != extension) {
      emptied = false;
      continue;
    }
    xDateTime written;  // a file whose time cannot be read counts as old
    GetFileWriteTime(fullPath, written);
    if (xDateTime::DiffDays(now, written) > days) DeleteFileW(fullPath.c_str());
  } while (FindNextFileW(search, &data));
  FindClose(search);
  if (removeEmpty && emptied) RemoveDirectoryW(dir.c_str());
}
