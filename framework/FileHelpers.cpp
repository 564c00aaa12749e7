/*
 * File and directory helpers over the platform layer. Existence tests resolve a bare name against
 * the module directory, and CreateDirectoryTree creates each backslash-separated prefix in turn.
 * Two cleaners list one directory through its descriptor: DeleteOldFiles deletes by age,
 * descending into sub-directories, and DeleteOldestFiles deletes oldest first until a byte budget
 * holds. The string-filter overloads build a name test with NameAndExtension and pass it to the
 * FileNameTest overloads. File times arrive as UTC and are compared as local xDateTime values.
 */
#include "framework/FileHelpers.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "framework/PathHelpers.h"
#include "framework/StringHelpers.h"
#include "framework/xApplication.h"
#include "framework/xDateTime.h"
#include "platform/FileTimeMath.h"
#include "platform/Files.h"
#include "platform/WinTime.h"

namespace {

std::wstring ModuleDirectory() {
  xApplication application;
  return application.GetModuleDirectory();
}

bool IsExistingFile(const std::wstring& path) {
  return platform::GetPathKind(path) == platform::PathKind::kFile;
}

// A UTC file time as a local xDateTime.
bool LocalTimeOf(const FILETIME& utc, xDateTime& value) {
  // Fails, leaving `value` as it was, when either conversion fails.
  FILETIME localTime;
  SYSTEMTIME local;
  if (!FileTimeToLocalFileTime(&utc, &localTime) || !FileTimeToSystemTime(&localTime, &local))
    return false;
  value = xDateTime(local);
  return true;
}

// "*.txt" and ".txt" select the same files; "*.*" selects all.
std::wstring NormaliseExtensionFilter(const std::wstring& filter) {
  std::wstring result = Trim(filter);
  // The order matters: "*.*" is removed first, so it becomes empty and selects every file. Then "
  // *.txt " turns into ".txt".
  ReplaceAllW(result, L"*.*", L"");
  ReplaceAllW(result, L"*.", L".");
  return result;
}

struct OldFileFilter {
  xDateTime now;
  int days;
  // A reference: the filter lives only inside the DeleteOldFiles call that holds the test.
  const FileNameTest& selects;
  bool recursive;
  bool removeEmpty;
};

// The test of a name that DeleteOldFiles's filters make: the name holds
// `nameFilter` and has the extension `extFilter` (each ignored when empty).
FileNameTest NameAndExtension(const std::wstring& extFilter, const std::wstring& nameFilter) {
  // Both filters are captured by value, so the test stays valid after the caller's strings are
  // gone.
  return [extension = NormaliseExtensionFilter(extFilter), nameFilter](const std::wstring& name) {
    return (nameFilter.empty() || name.find(nameFilter) != std::wstring::npos) &&
           (extension.empty() || ExtractFileExtW(name) == extension);
  };
}

// Cleans the open directory `dir`, whose Windows-form path is `path` (with a
// trailing backslash), and its sub-directories; true when no file made it
// keep itself. Everything is done through the directory's descriptor, and
// the listing holds only names that stay inside it.
bool CleanDirectory(const platform::Directory& dir, const std::wstring& path,
                    const OldFileFilter& filter) {
  bool emptied = true;
  for (const platform::DirectoryEntry& entry : dir.List()) {
    if (entry.directory) {
      if (filter.recursive) {
        const std::unique_ptr<platform::Directory> sub = dir.OpenSubdirectory(entry.name);
        if (sub && CleanDirectory(*sub, path + entry.name + L"\\", filter) && filter.removeEmpty)
          dir.RemoveSubdirectory(entry.name);
        // With removeEmpty off, a visited sub-directory always makes this directory count as not
        // emptied.
        if (!filter.removeEmpty) emptied = false;
      }
      continue;
    }
    if (!filter.selects(entry.name)) {
      emptied = false;
      continue;
    }
    xDateTime written;  // a file whose time cannot be read counts as old
    LocalTimeOf(entry.lastWrite, written);
    // Strictly greater: with days 7, a difference of exactly 7 keeps the file.
    if (xDateTime::DiffDays(filter.now, written) > filter.days) dir.DeleteFile(entry.name);
  }
  return emptied;
}

}  // namespace

bool FileExistsW(const std::wstring& path) {
  std::wstring name(path);
  std::replace(name.begin(), name.end(), L'/', L'\\');
  // Slashes become backslashes first, so "a/b.txt" is not taken as a bare name. Only a name with
  // no separator at all is looked up in the module directory.
  if (name.find(L'\\') == std::wstring::npos) name = ModuleDirectory() + name;
  return IsExistingFile(name);
}

bool FileExistsA(const std::string& path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '/', '\\');
  // The narrow form: it builds the name the same way, then converts it to wide for the test.
  if (name.find('\\') == std::string::npos) name = WStringToString(ModuleDirectory()) + name;
  return IsExistingFile(StringToWString(name));
}

bool DirectoryExists(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring name(path);
  // A trailing backslash is dropped before the test. A path with no ':' is taken relative to the
  // module directory.
  if (name.back() == L'\\') name.pop_back();
  if (name.find(L':') == std::wstring::npos) name = ModuleDirectory() + name;
  return platform::GetPathKind(name) == platform::PathKind::kDirectory;
}

bool CreateDir(const std::wstring& path) { return platform::CreateDirectory(path); }

bool CreateDirectoryTree(const std::wstring& path) {
  if (DirectoryExists(path)) return true;
  for (size_t pos = path.find(L'\\'); pos != std::wstring::npos;
       pos = path.find(L'\\', pos + 1)) {
    const std::wstring prefix = path.substr(0, pos);
    // A leading backslash makes the first prefix empty.
    if (prefix.empty()) continue;  // the root of a rooted path
    // For "C:\a\b" this tries "C:", then "C:\a", and the last call then creates the whole path.
    if (!DirectoryExists(prefix) && !CreateDir(prefix)) return false;
  }
  // Covers the last component, which no backslash follows. With a trailing backslash the loop has
  // already made it, and DirectoryExists strips that backslash.
  return DirectoryExists(path) || CreateDir(path);
}

DWORD GetFileSizeByName(const std::wstring& path) {
  platform::FileStatus status;
  if (!platform::GetFileStatus(path, &status) || status.directory) return 0;
  // Only the low 32 bits are kept: a 5 GiB file reports 1 GiB. A missing path or a directory gives
  // 0.
  return static_cast<DWORD>(status.size & 0xFFFFFFFFu);
}

bool GetFileWriteTime(const std::wstring& path, xDateTime& writeTime) {
  platform::FileStatus status;
  return platform::GetFileStatus(path, &status) && !status.directory &&
         LocalTimeOf(status.lastWrite, writeTime);
}

void DeleteOldFiles(const std::wstring& directory, int days, const std::wstring& extFilter,
                    const std::wstring& nameFilter, bool recursive, bool removeEmpty) {
  DeleteOldFiles(directory, days, NameAndExtension(extFilter, nameFilter), recursive,
                 removeEmpty);
}

void DeleteOldFiles(const std::wstring& directory, int days, const FileNameTest& selects,
                    bool recursive, bool removeEmpty) {
  // The time is taken once, so every file is measured against the same moment.
  const OldFileFilter filter{xDateTime::Now(), days, selects, recursive, removeEmpty};
  std::wstring path(directory);
  // The trailing backslash lets CleanDirectory append names directly.
  AppendBackslashW(path);
  const std::unique_ptr<platform::Directory> dir = platform::Directory::Open(path);
  // The top directory is removed only when removeEmpty is set and cleaning reports it emptied.
  if (dir && CleanDirectory(*dir, path, filter) && removeEmpty) platform::RemoveDirectory(path);
}

size_t DeleteOldestFiles(const std::wstring& directory, const std::wstring& extFilter,
                         const std::wstring& nameFilter, uint64_t maxBytes,
                         const std::wstring& keep) {
  return DeleteOldestFiles(directory, NameAndExtension(extFilter, nameFilter), maxBytes, keep);
}

size_t DeleteOldestFiles(const std::wstring& directory, const FileNameTest& selects,
                         uint64_t maxBytes, const std::wstring& keep) {
  std::wstring path(directory);
  AppendBackslashW(path);
  const std::unique_ptr<platform::Directory> dir = platform::Directory::Open(path);
  if (!dir) return 0;
  std::vector<platform::DirectoryEntry> files;
  uint64_t total = 0;
  for (platform::DirectoryEntry& entry : dir->List()) {
    // Directories, links and unselected names are neither counted nor deleted.
    if (entry.directory || entry.link || !selects(entry.name)) continue;
    total += entry.size;
    // The `keep` file still counts toward the total but is never a candidate for deletion.
    if (entry.name != keep) files.push_back(std::move(entry));
  }
  std::sort(files.begin(), files.end(),
            [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
              const uint64_t first = platform::FileTimeToUint64(a.lastWrite);
              const uint64_t second = platform::FileTimeToUint64(b.lastWrite);
              // Oldest first; equal times are ordered by name so the order is fixed.
              return first != second ? first < second : a.name < b.name;
            });
  size_t deleted = 0;
  for (const platform::DirectoryEntry& entry : files) {
    // Stops as soon as the total fits. With maxBytes 100 and files of 60 (oldest), 50 and 30,
    // deleting the 60 leaves 80, so 1 is returned.
    if (total <= maxBytes) break;
    // A file that cannot be deleted stays in the total, so newer files are deleted in its place.
    if (!dir->DeleteFile(entry.name)) continue;
    total -= entry.size;
    ++deleted;
  }
  return deleted;
}
